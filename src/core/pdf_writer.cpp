#include "core/pdf_writer.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "core/mupdf_support.h"

namespace tintora {
namespace {

using mupdf::ContextPtr;
using mupdf::new_context;
using mupdf::pdf_number;

// What was under way when MuPDF failed, for the message: the text and whether it concerns the output.
struct Stage {
  const char* text;
  bool about_output;
};
constexpr Stage STAGES[] = {
    {"cannot read image", false},
    {"cannot build the PDF page for", false},
    {"cannot write PDF", true},
};
enum StageIndex { READ_IMAGE, BUILD_PAGE, WRITE_PDF };

// An Adobe CMYK JPEG holds its inks inverted. MuPDF notes this when it reads the file but embeds the DCT
// stream without saying so, and every viewer then shows a negative; the PDF way to say it is /Decode.
void mark_inverted_cmyk(fz_context* ctx, fz_image* image, pdf_obj* image_ref) {
  if (!image->invert_cmyk_jpeg || pdf_dict_get(ctx, image_ref, PDF_NAME(Filter)) != PDF_NAME(DCTDecode) ||
      pdf_dict_get(ctx, image_ref, PDF_NAME(ColorSpace)) != PDF_NAME(DeviceCMYK))
    return;
  pdf_obj* decode = pdf_dict_put_array(ctx, image_ref, PDF_NAME(Decode), 8);
  for (int i = 0; i < 4; ++i) {
    pdf_array_push_int(ctx, decode, 1);
    pdf_array_push_int(ctx, decode, 0);
  }
}

void check_size(double value, const char* name) {
  if (!std::isfinite(value) || value <= 0)
    throw std::invalid_argument(std::string("page ") + name + " must be a positive number of points, not " +
                                std::to_string(value));
}

}  // namespace

void write_image_page_pdf(const std::string& image_path, const std::string& out_pdf, double width_pt,
                          double height_pt) {
  check_size(width_pt, "width");
  check_size(height_pt, "height");
  const std::string content =
      "q " + pdf_number(width_pt) + " 0 0 " + pdf_number(height_pt) + " 0 0 cm /Im0 Do Q\n";
  const ContextPtr owner = new_context();
  fz_context* ctx = owner.get();

  // Only C calls between fz_try and fz_catch: MuPDF unwinds with longjmp, which skips C++ destructors.
  int stage = READ_IMAGE;
  fz_image* image = nullptr;
  pdf_document* doc = nullptr;
  pdf_obj* image_ref = nullptr;
  pdf_obj* resources = nullptr;
  pdf_obj* page = nullptr;
  fz_buffer* contents = nullptr;
  bool failed = false;
  std::string message;
  fz_var(stage);
  fz_var(image);
  fz_var(doc);
  fz_var(image_ref);
  fz_var(resources);
  fz_var(page);
  fz_var(contents);
  fz_try(ctx) {
    image = fz_new_image_from_file(ctx, image_path.c_str());
    doc = pdf_create_document(ctx);
    image_ref = pdf_add_image(ctx, doc, image);
    mark_inverted_cmyk(ctx, image, image_ref);
    stage = BUILD_PAGE;
    resources = pdf_new_dict(ctx, doc, 1);
    pdf_dict_puts(ctx, pdf_dict_put_dict(ctx, resources, PDF_NAME(XObject), 1), "Im0", image_ref);
    contents = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(content.data()),
                                              content.size());
    page = pdf_add_page(ctx, doc,
                        fz_make_rect(0, 0, static_cast<float>(width_pt), static_cast<float>(height_pt)), 0,
                        resources, contents);
    pdf_insert_page(ctx, doc, -1, page);
    stage = WRITE_PDF;
    pdf_save_document(ctx, doc, out_pdf.c_str(), &pdf_default_write_options);
  }
  fz_always(ctx) {
    fz_drop_buffer(ctx, contents);
    pdf_drop_obj(ctx, page);
    pdf_drop_obj(ctx, resources);
    pdf_drop_obj(ctx, image_ref);
    pdf_drop_document(ctx, doc);
    fz_drop_image(ctx, image);
  }
  fz_catch(ctx) {
    failed = true;
    message = fz_caught_message(ctx);
  }
  if (failed) {
    const Stage& at = STAGES[stage];
    throw std::runtime_error(std::string(at.text) + " " + (at.about_output ? out_pdf : image_path) + ": " +
                             message);
  }
}

}  // namespace tintora
