// Small sample documents for tests and benchmarks.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace tintora::test_support {

/// A valid PDF of `pages` pages of width x height points, each showing its page number in Helvetica.
inline std::string text_pdf(int pages, double width = 595, double height = 842) {
  // Object numbers are index + 1. The second entry, the page tree, stays empty until the page
  // numbers are known.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    // Each page adds two objects, itself and its content: page 1 is objects 4 and 5, page 2 is 6
    // and 7.
    const int page_obj = static_cast<int>(objects.size()) + 1;
    // The text starts 72 points from the left and 108 below the top edge, at 734 for the default
    // height.
    const std::string text = "BT /F1 36 Tf 72 " + std::to_string(static_cast<int>(height) - 108) +
                             " Td (Page " + std::to_string(i + 1) + ") Tj ET";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " +
                      std::to_string(height) + "] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                      std::to_string(page_obj + 1) + " 0 R >>");
    // The length covers the text alone, not the line breaks around it.
    objects.push_back("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream");
    kids += std::to_string(page_obj) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it is the byte position where "N 0 obj" begins.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  // The count includes the free entry 0: two pages give 7 objects and 8 entries.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // An entry must be exactly 20 bytes, which is why a blank stands before the line break.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace tintora::test_support
