// One-page PDFs that show a single image, written with MuPDF. This is the only file that includes MuPDF's
// headers for writing; callers see plain paths and numbers.
#pragma once

#include <string>

namespace tintora {

/// Writes out_pdf: one page of width_pt x height_pt points showing the image file at image_path stretched
/// over the whole page. A JPEG is embedded as it is (DCT, byte for byte); other formats MuPDF reads (PNG
/// among them) are decoded and stored losslessly. Replaces an existing file at out_pdf.
/// Safe from any thread: every call has its own MuPDF context.
/// Throws std::runtime_error with MuPDF's message when the image cannot be read or the PDF cannot be
/// written, and std::invalid_argument when a size is not a positive finite number. A failure can leave a
/// partly written file at out_pdf.
void write_image_page_pdf(const std::string& image_path, const std::string& out_pdf, double width_pt,
                          double height_pt);

}  // namespace tintora
