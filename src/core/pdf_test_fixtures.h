// Small PDF files written object by object for the rendering and preview tests, a reader of the PNG
// chunks the tests look at, and MuPDF's command-line tool to decode and render for comparison.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/image_test_fixtures.h"

namespace tintora::test_support {

struct PdfPage {
  double width = 612;
  double height = 792;
  bool annotation = false;    ///< a blue square annotation drawn by its own appearance stream at (100, 100)
  bool unrenderable = false;  ///< see unrenderable_page
  bool noise = false;         ///< a band of random pixels across the top, drawn one image pixel per point
  bool grey = false;          ///< the coloured band in grey instead: every pixel grey but the annotation's
};

constexpr int NOISE_WIDTH = 612, NOISE_HEIGHT = 100;

/// The blue of the annotation, in the rendered image at pixel (x, y) with y from the top.
constexpr int ANNOTATION_X = 110, ANNOTATION_Y_FROM_BOTTOM = 110;

/// In place of a page, a page-tree node that holds itself: the file opens and counts, the pages before
/// and after it render, and MuPDF fails on this one alone ("cycle in page tree").
inline PdfPage unrenderable_page() {
  return {612, 792, false, true, false};
}

inline std::string pdf_number_text(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", v);
  return text;
}

/// Each page shows its number in Helvetica and a band whose colour (or grey) depends on the page, so every
/// page's image differs, plus a line of small text for anti-aliased edges.
inline std::string page_content(int n, const PdfPage& page) {
  const double r = (n * 37 % 100) / 100.0, g = (n * 59 % 100) / 100.0;
  const std::string fill = page.grey ? pdf_number_text(0.3 + r / 2) + " g"
                                     : pdf_number_text(r) + " " + pdf_number_text(g) + " 0.5 rg";
  return fill + " 36 " + pdf_number_text(page.height - 120) + " 300 60 re f\n0 0 0 rg BT /F1 24 Tf 50 " +
         pdf_number_text(page.height - 180) + " Td (Page " + std::to_string(n + 1) +
         ") Tj ET\nBT /F1 7 Tf 50 " + pdf_number_text(page.height - 200) +
         " Td (The quick brown fox jumps over the lazy dog 0123456789) Tj ET\n";
}

// An inline image of random RGB pixels, one per point, at the top left.
inline std::string noise_image(double page_height) {
  std::string pixels(NOISE_WIDTH * NOISE_HEIGHT * 3, '\0');
  std::uint32_t state = 12345;
  for (char& c : pixels) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return "q " + std::to_string(NOISE_WIDTH) + " 0 0 " + std::to_string(NOISE_HEIGHT) + " 0 " +
         pdf_number_text(page_height - NOISE_HEIGHT) + " cm\nBI /W " + std::to_string(NOISE_WIDTH) + " /H " +
         std::to_string(NOISE_HEIGHT) + " /BPC 8 /CS /RGB ID\n" + pixels + "\nEI Q\n";
}

inline std::string pdf_stream(const std::string& dict_entries, const std::string& data) {
  return "<< " + dict_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream";
}

/// A PDF with the given pages: catalog 1, page tree 2, font 3, then per page its page, content and
/// (always written, referenced only when asked for) annotation with its appearance.
inline std::string pdf_file(const std::vector<PdfPage>& pages) {
  std::map<int, std::string> objects{
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
  };
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const PdfPage& p = pages[i];
    const int page = 4 + 4 * static_cast<int>(i), content = page + 1, annot = page + 2, appearance = page + 3;
    objects[content] =
        pdf_stream("", page_content(static_cast<int>(i), p) + (p.noise ? noise_image(p.height) : ""));
    objects[appearance] =
        pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 50 30]", "0 0 1 rg 0 0 50 30 re f");
    objects[annot] = "<< /Type /Annot /Subtype /Square /Rect [100 100 150 130] /AP << /N " +
                     std::to_string(appearance) + " 0 R >> >>";
    objects[page] = p.unrenderable
                        ? "<< /Type /Pages /Parent 2 0 R /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>"
                        : "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + pdf_number_text(p.width) + " " +
                              pdf_number_text(p.height) + "] /Contents " + std::to_string(content) +
                              " 0 R /Resources << /Font << /F1 3 0 R >> >>" +
                              (p.annotation ? " /Annots [" + std::to_string(annot) + " 0 R]" : "") + " >>";
    kids += std::to_string(page) + " 0 R ";
  }
  objects[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  std::string out = "%PDF-1.4\n";
  std::string xref = "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const auto& [number, body] : objects) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", out.size());
    xref += entry;
    out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
  }
  const std::size_t xref_offset = out.size();
  return out + xref + "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref_offset) + "\n%%EOF\n";
}

/// A PDF of the numbered objects as given (1 must be the catalog), with a correct cross-reference table;
/// for page trees that no writer would make.
inline std::string pdf_of_objects(const std::map<int, std::string>& objects) {
  std::string out = "%PDF-1.7\n";
  std::map<int, std::size_t> offsets;
  for (const auto& [number, body] : objects) {
    offsets[number] = out.size();
    out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
  }
  const int size = objects.rbegin()->first + 1;
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(size) + "\n";
  for (int n = 0; n < size; ++n) {
    char line[32] = "0000000000 65535 f \n";
    if (offsets.contains(n)) std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[n]);
    out += line;
  }
  return out + "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
}

/// A PDF of 300 x 400-point pages, each drawn by its content stream (Helvetica is /F1).
inline std::string pdf_of_contents(const std::vector<std::string>& contents) {
  std::map<int, std::string> objects{{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                     {3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}};
  std::string kids;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const int page = 4 + 2 * static_cast<int>(i);
    objects[page] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents " +
                    std::to_string(page + 1) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >>";
    objects[page + 1] = pdf_stream("", contents[i]);
    kids += std::to_string(page) + " 0 R ";
  }
  objects[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) + " >>";
  return pdf_of_objects(objects);
}

/// Black text, a red band, neutral greys (of equal RGB, of equal CMY and of grey), blue text: pages 1 and
/// 3 (from 0) hold colour.
inline std::vector<std::string> black_red_grey_blue_pages() {
  return {"0 g BT /F1 24 Tf 40 300 Td (Black text) Tj ET",
          "1 0 0 rg 20 200 260 40 re f 0 g BT /F1 12 Tf 40 100 Td (Red band) Tj ET",
          "0.5 0.5 0.5 rg 20 200 260 40 re f 0.3 0.3 0.3 0 k 20 100 260 40 re f 0.7 g 20 20 260 40 re f",
          "0 0 1 rg BT /F1 24 Tf 40 300 Td (Blue text) Tj ET"};
}

/// A page of width x height points whose parent is object 2.
inline std::string sized_page(double width, double height) {
  return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + pdf_number_text(width) + " " +
         pdf_number_text(height) + "] >>";
}

/// "3 0 R " n times: one page listed over and over in a /Kids array.
inline std::string repeated_reference(int number, int n) {
  std::string refs;
  for (int i = 0; i < n; ++i) refs += std::to_string(number) + " 0 R ";
  return refs;
}

/// A file of a few hundred bytes whose page tree holds top x 10^levels pages: one page listed ten times
/// in a node, that node ten times in the next, and so on, the last listed `top` times in the root.
inline std::string nested_pages_pdf(int levels, int top) {
  std::map<int, std::string> objects{{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {3, sized_page(20, 30)}};
  int below = 3;
  for (int level = 0; level < levels; ++level) {
    objects[10 + level] =
        "<< /Type /Pages /Parent 2 0 R /Kids [" + repeated_reference(below, 10) + "] /Count 1 >>";
    below = 10 + level;
  }
  objects[2] = "<< /Type /Pages /Kids [" + repeated_reference(below, top) + "] /Count 1 >>";
  return pdf_of_objects(objects);
}

/// One page of side x side points covered by a grey image of side x side pixels (flate-compressed, so
/// the file is small and its decoding takes side * side * 3 bytes).
inline std::string image_page_pdf(int side) {
  const std::string pixels(static_cast<std::size_t>(side) * side * 3, '\x80');
  std::string packed(compressBound(static_cast<uLong>(pixels.size())), '\0');
  uLongf packed_size = static_cast<uLongf>(packed.size());
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
           reinterpret_cast<const Bytef*>(pixels.data()), static_cast<uLong>(pixels.size()));
  packed.resize(packed_size);
  const std::string n = std::to_string(side);
  return pdf_of_objects(
      {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
       {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
       {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + n + " " + n +
               "] /Contents 4 0 R /Resources << /XObject << /Im 5 0 R >> >> >>"},
       {4, pdf_stream("", "q " + n + " 0 0 " + n + " 0 0 cm /Im Do Q")},
       {5, pdf_stream("/Type /XObject /Subtype /Image /Width " + n + " /Height " + n +
                          " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode",
                      packed)}});
}

/// n letter pages.
inline std::string pdf_file(int n) {
  return pdf_file(std::vector<PdfPage>(n));
}

inline std::uint32_t read_big_endian(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<unsigned char>(s[at + 3]);
}

struct PngInfo {
  std::uint32_t width = 0, height = 0;
  int bit_depth = 0, colour_type = 0;
  bool has_phys = false;
  std::uint32_t phys_x = 0, phys_y = 0;
  int phys_unit = -1;
  std::vector<std::string> chunks;  ///< chunk types in file order
};

/// The header and pHYs chunk of a PNG file, as stored. Throws when it is not a PNG, a chunk is cut short
/// or its CRC is wrong.
inline PngInfo read_png_info(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
    throw std::runtime_error(path.string() + " is not a PNG");
  PngInfo info;
  for (std::size_t at = 8; at < bytes.size();) {
    if (at + 12 > bytes.size()) throw std::runtime_error(path.string() + ": cut short");
    const std::uint32_t length = read_big_endian(bytes, at);
    if (at + 12 + length > bytes.size()) throw std::runtime_error(path.string() + ": chunk cut short");
    const std::string type = bytes.substr(at + 4, 4);
    const auto* typed = reinterpret_cast<const Bytef*>(bytes.data() + at + 4);
    if (crc32(0, typed, length + 4) != read_big_endian(bytes, at + 8 + length))
      throw std::runtime_error(path.string() + ": bad CRC in " + type);
    const std::size_t data = at + 8;
    if (type == "IHDR") {
      info.width = read_big_endian(bytes, data);
      info.height = read_big_endian(bytes, data + 4);
      info.bit_depth = static_cast<unsigned char>(bytes[data + 8]);
      info.colour_type = static_cast<unsigned char>(bytes[data + 9]);
    } else if (type == "pHYs") {
      info.has_phys = true;
      info.phys_x = read_big_endian(bytes, data);
      info.phys_y = read_big_endian(bytes, data + 4);
      info.phys_unit = static_cast<unsigned char>(bytes[data + 8]);
    }
    info.chunks.push_back(type);
    at = data + length + 4;
  }
  return info;
}

/// `mutool draw -r 72` as binary RGB PNM: a page of a PDF (from 1) or an image file (page empty), which
/// MuPDF then decodes, at one pixel per pixel for an image that says 72 dpi.
inline std::string mutool_pnm(const std::filesystem::path& file, const std::string& page = "") {
  const std::filesystem::path out = file.string() + ".mutool.pnm";
  std::vector<std::string> args = {"mutool", "draw", "-r", "72",         "-c",         "rgb",
                                   "-F",     "pnm",  "-o", out.string(), file.string()};
  if (!page.empty()) args.push_back(page);
  run_tool(args);
  return read_file(out);
}

/// The names of the regular files in folder, sorted.
inline std::vector<std::string> file_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tintora::test_support
