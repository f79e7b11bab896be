/*
 * Imposes chosen pages of one source PDF onto new sheets of another. append_sheets() looks up the
 * grid and drives one SheetWriter, which turns a source page into a form XObject the first time it
 * is placed and reuses it after that. For each sheet, place() gathers content text and matching
 * XObject references in a Sheet, then finish() writes both out as a page. MuPDF reports errors by
 * long jump, so the calls that can fail sit in plain C-style helpers run through failure_of(),
 * while strings and vectors are handled outside and failures become C++ exceptions.
 */
#include "core/pdf_sheets.h"

#include <cstdio>
#include <stdexcept>

#include "core/pdf_merge.h"
#include "core/sheet_layout.h"

namespace tintora {
namespace {

using mupdf::failure_of;
using mupdf::inherited;
using mupdf::pdf_number;

// --- C calls only, run inside failure_of(). ---

// What a page shows: its crop box within its media box, in its own coordinates, and its /Rotate.
struct PageView {
  Box box;
  int rotate = 0;
};

// Media [0 0 612 792] with crop [10 20 700 800] gives x 10, y 20, width 602, height 772. An empty
// media box falls back to the blank page size, and a crop box that misses the media box is
// ignored, so the view never has an empty box.
void read_view(fz_context* ctx, pdf_obj* page, PageView* view) {
  fz_rect media = pdf_to_rect(ctx, inherited(ctx, page, PDF_NAME(MediaBox)));
  if (fz_is_empty_rect(media))
    media = fz_make_rect(0, 0, static_cast<float>(BLANK_PAGE_WIDTH), static_cast<float>(BLANK_PAGE_HEIGHT));
  fz_rect shown = media;
  if (pdf_obj* crop = inherited(ctx, page, PDF_NAME(CropBox))) {
    shown = fz_intersect_rect(pdf_to_rect(ctx, crop), media);
    if (fz_is_empty_rect(shown)) shown = media;
  }
  view->box = {shown.x0, shown.y0, shown.x1 - shown.x0, shown.y1 - shown.y0};
  view->rotate = pdf_to_int(ctx, inherited(ctx, page, PDF_NAME(Rotate)));
}

// The page's contents as one stream: a single stream is copied as it is stored (no decoding), an array
// of them decoded and joined.
fz_buffer* page_contents(fz_context* ctx, pdf_obj* contents, int* stored) {
  if (pdf_is_stream(ctx, contents)) {
    *stored = 1;
    // The bytes stay encoded, so page_form() must carry over the filter entries whenever stored is
    // 1.
    return pdf_load_raw_stream(ctx, contents);
  }
  *stored = 0;
  fz_buffer* joined = fz_new_buffer(ctx, 1024);
  fz_buffer* part = nullptr;
  // part is reassigned inside the try block; without fz_var its value could be lost by the jump to
  // fz_catch. joined is set beforehand and needs none.
  fz_var(part);
  fz_try(ctx) {
    const int n = pdf_array_len(ctx, contents);
    for (int i = 0; i < n; ++i) {
      pdf_obj* piece = pdf_array_get(ctx, contents, i);
      if (!pdf_is_stream(ctx, piece)) continue;
      part = pdf_load_stream(ctx, piece);
      fz_append_buffer(ctx, joined, part);
      // Keeps the last token of one piece apart from the first of the next: "Q" followed by "q"
      // would otherwise read as "Qq".
      fz_append_byte(ctx, joined, '\n');
      fz_drop_buffer(ctx, part);
      // Cleared so that a failure while loading the next piece does not drop this buffer a second
      // time.
      part = nullptr;
    }
  }
  fz_catch(ctx) {
    fz_drop_buffer(ctx, part);
    fz_drop_buffer(ctx, joined);
    fz_rethrow(ctx);
  }
  return joined;
}

// A form XObject in dst that draws the page: its contents, resources and transparency group, clipped to
// the box it shows.
pdf_obj* page_form(fz_context* ctx, pdf_document* dst, pdf_graft_map* map, pdf_obj* page,
                   const PageView& view) {
  pdf_obj* contents = pdf_dict_get(ctx, page, PDF_NAME(Contents));
  fz_buffer* data = nullptr;
  pdf_obj* dict = nullptr;
  pdf_obj* form = nullptr;
  fz_var(data);
  fz_var(dict);
  fz_try(ctx) {
    int stored = 0;
    data = page_contents(ctx, contents, &stored);
    dict = pdf_new_dict(ctx, dst, 8);
    // Only contents copied undecoded still need their filters; joined contents are already plain
    // and must not name any.
    if (stored)
      for (pdf_obj* key : {PDF_NAME(Filter), PDF_NAME(DecodeParms)})
        if (pdf_obj* value = pdf_dict_get(ctx, contents, key))
          pdf_dict_put_drop(ctx, dict, key, pdf_graft_mapped_object(ctx, map, value));
    pdf_dict_put(ctx, dict, PDF_NAME(Type), PDF_NAME(XObject));
    pdf_dict_put(ctx, dict, PDF_NAME(Subtype), PDF_NAME(Form));
    const Box& b = view.box;
    // The box keeps the page's own coordinates and is not moved to the origin, so the contents
    // need no change and place() accounts for the offset.
    pdf_dict_put_rect(ctx, dict, PDF_NAME(BBox),
                      fz_make_rect(static_cast<float>(b.x), static_cast<float>(b.y),
                                   static_cast<float>(b.x + b.width), static_cast<float>(b.y + b.height)));
    if (pdf_obj* resources = inherited(ctx, page, PDF_NAME(Resources)))
      pdf_dict_put_drop(ctx, dict, PDF_NAME(Resources), pdf_graft_mapped_object(ctx, map, resources));
    if (pdf_obj* group = pdf_dict_get(ctx, page, PDF_NAME(Group)))
      pdf_dict_put_drop(ctx, dict, PDF_NAME(Group), pdf_graft_mapped_object(ctx, map, group));
    // The last argument tells MuPDF whether the data is already encoded as the dictionary's
    // filters say.
    form = pdf_add_stream(ctx, dst, data, dict, stored);
  }
  fz_always(ctx) {
    fz_drop_buffer(ctx, data);
    pdf_drop_obj(ctx, dict);
  }
  fz_catch(ctx) {
    fz_rethrow(ctx);
  }
  return form;
}

// What an annotation shows in print: its normal appearance (the one of its state when it has several),
// the box that appearance covers and the /Rect it is drawn into.
struct Appearance {
  pdf_obj* stream = nullptr;
  fz_rect covers{};
  fz_rect rect{};
};

// Returns 1 with out filled, or 0 when nothing is to be drawn. On 0 the rectangles may already
// have been written, so callers must go by the result. The stream is borrowed from the source
// document and must not be dropped.
int printed_appearance(fz_context* ctx, pdf_obj* annot, Appearance* out) {
  if (!pdf_is_dict(ctx, annot)) return 0;
  pdf_obj* subtype = pdf_dict_get(ctx, annot, PDF_NAME(Subtype));
  if (pdf_name_eq(ctx, subtype, PDF_NAME(Popup)) || pdf_name_eq(ctx, subtype, PDF_NAME(Link))) return 0;
  const int flags = pdf_dict_get_int(ctx, annot, PDF_NAME(F));
  // Flags of 4 (print) pass; 0 and 6 (print and hidden) do not.
  if (!(flags & PDF_ANNOT_IS_PRINT) || (flags & PDF_ANNOT_IS_HIDDEN)) return 0;
  pdf_obj* normal = pdf_dict_getp(ctx, annot, "AP/N");
  if (!pdf_is_stream(ctx, normal)) normal = pdf_dict_get(ctx, normal, pdf_dict_get(ctx, annot, PDF_NAME(AS)));
  // Grafting copies whatever a stream refers to along with it, so an appearance that
  // leads_out_of_page() reports is left out.
  if (!pdf_is_stream(ctx, normal) || mupdf::leads_out_of_page(ctx, normal)) return 0;
  out->covers = fz_transform_rect(pdf_to_rect(ctx, pdf_dict_get(ctx, normal, PDF_NAME(BBox))),
                                  pdf_to_matrix(ctx, pdf_dict_get(ctx, normal, PDF_NAME(Matrix))));
  out->rect = pdf_to_rect(ctx, pdf_dict_get(ctx, annot, PDF_NAME(Rect)));
  // Also keeps the divisors in into_rect() above zero.
  if (fz_is_empty_rect(out->covers) || fz_is_empty_rect(out->rect)) return 0;
  out->stream = normal;
  return 1;
}

// A sheet of dst: `content` drawing the XObjects named X0, X1, ... in `objects`.
void add_sheet(fz_context* ctx, pdf_document* dst, const Box* sheet, const char* content, size_t length,
               pdf_obj* const* objects, int count) {
  pdf_obj* resources = nullptr;
  fz_buffer* data = nullptr;
  pdf_obj* page = nullptr;
  fz_var(resources);
  fz_var(data);
  fz_var(page);
  fz_try(ctx) {
    resources = pdf_new_dict(ctx, dst, 1);
    pdf_obj* xobjects = pdf_dict_put_dict(ctx, resources, PDF_NAME(XObject), count);
    // The index is the name: objects must be in the order in which Sheet::name_of_next() gave out
    // X0, X1 and so on, or the content draws the wrong XObject.
    for (int i = 0; i < count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "X%d", i);
      pdf_dict_puts(ctx, xobjects, name, objects[i]);
    }
    data = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(content), length);
    const fz_rect box = fz_make_rect(static_cast<float>(sheet->x), static_cast<float>(sheet->y),
                                     static_cast<float>(sheet->x + sheet->width),
                                     static_cast<float>(sheet->y + sheet->height));
    page = pdf_add_page(ctx, dst, box, 0, resources, data);
    mupdf::append_page(ctx, dst, page);
  }
  fz_always(ctx) {
    pdf_drop_obj(ctx, page);
    fz_drop_buffer(ctx, data);
    pdf_drop_obj(ctx, resources);
  }
  fz_catch(ctx) {
    fz_rethrow(ctx);
  }
}

// --- C++ around them. ---

// Kept references, dropped together.
struct Kept {
  // Owns one reference per entry, and null entries are allowed. Copying is disabled because two
  // copies would each drop the same references. The context must outlive it.
  fz_context* ctx;
  std::vector<pdf_obj*> objects;
  explicit Kept(fz_context* c) : ctx(c) {}
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  ~Kept() {
    for (pdf_obj* obj : objects) pdf_drop_obj(ctx, obj);
  }
};

std::string cm_text(const Transform& t) {
  return pdf_number(t.a) + " " + pdf_number(t.b) + " " + pdf_number(t.c) + " " + pdf_number(t.d) + " " +
         pdf_number(t.e) + " " + pdf_number(t.f) + " cm";
}

// The transform that draws an appearance covering `covers` into `rect` (the appearance's own /Matrix is
// applied by the viewer first).
Transform into_rect(const fz_rect& covers, const fz_rect& rect) {
  const double sx = (rect.x1 - rect.x0) / (covers.x1 - covers.x0);
  const double sy = (rect.y1 - rect.y0) / (covers.y1 - covers.y0);
  return {sx, 0, 0, sy, rect.x0 - covers.x0 * sx, rect.y0 - covers.y0 * sy};
}

// One sheet being drawn: its content and the XObjects it names.
struct Sheet {
  explicit Sheet(fz_context* ctx) : used(ctx) {}
  std::string content;
  Kept used;
  // Derived from the number of objects held, so it must be read before the object it names is
  // pushed.
  std::string name_of_next() const { return "/X" + std::to_string(used.objects.size()); }
};

// Holds what all sheets of one source share: the grid, the sheet size fixed by the first page, and
// the forms made so far. It keeps a reference to the source, which must outlive it.
class SheetWriter {
 public:
  SheetWriter(fz_context* ctx, pdf_document* dst, const SheetSource& source, const SheetGrid& grid)
      : ctx_(ctx), dst_(dst), source_(source), grid_(grid), forms_(ctx) {
    // Sized once and never resized, so the reference to an entry that place() holds stays valid.
    forms_.objects.assign(source.pages.size(), nullptr);
    PageView first;
    if (!source.pages.empty()) run_for(0, [&] { read_view(ctx, source.pages[0], &first); });
    // The added 180 handles negative angles: -90 gives 90, as do 90 and 270, while 180 gives 0. A
    // first page shown sideways has its width and height swapped.
    const bool sideways = ((first.rotate % 180) + 180) % 180 == 90;
    sheet_ = sideways ? sheet_for(first.box.height, first.box.width)
                      : sheet_for(first.box.width, first.box.height);
  }

  void place(Sheet& sheet, int cell, int number) {
    pdf_obj* page = source_.pages[number];
    PageView view;
    pdf_obj*& form = forms_.objects[number];
    int annotations = 0;
    run_for(number, [&] {
      read_view(ctx_, page, &view);
      if (!form) form = page_form(ctx_, dst_, source_.map, page, view);
      annotations = pdf_array_len(ctx_, pdf_dict_get(ctx_, page, PDF_NAME(Annots)));
    });
    const Box& b = view.box;
    // The q opened here stays open until the end of place(), so annotations share the page's
    // transform and clip and can be given in page coordinates.
    sheet.content += "q " + cm_text(place_in_cell(grid_, sheet_, cell, b, view.rotate)) + " " +
                     pdf_number(b.x) + " " + pdf_number(b.y) + " " + pdf_number(b.width) + " " +
                     pdf_number(b.height) + " re W n " + sheet.name_of_next() + " Do\n";
    // The extra reference belongs to the sheet, which drops it when done; forms_ keeps its own for
    // later sheets.
    sheet.used.objects.push_back(pdf_keep_obj(ctx_, form));
    for (int i = 0; i < annotations; ++i) {
      Appearance shown;
      pdf_obj* copy = nullptr;
      // Each annotation gets its own guarded call, so the string and vector work below runs
      // outside MuPDF's error handling.
      run_for(number, [&] {
        pdf_obj* annot = pdf_array_get(ctx_, pdf_dict_get(ctx_, page, PDF_NAME(Annots)), i);
        if (printed_appearance(ctx_, annot, &shown))
          copy = pdf_graft_mapped_object(ctx_, source_.map, shown.stream);
      });
      if (!copy) continue;
      sheet.content +=
          "q " + cm_text(into_rect(shown.covers, shown.rect)) + " " + sheet.name_of_next() + " Do Q\n";
      sheet.used.objects.push_back(copy);
    }
    sheet.content += "Q\n";
  }

  void finish(const Sheet& sheet) {
    const auto error = failure_of(ctx_, [&] {
      add_sheet(ctx_, dst_, &sheet_, sheet.content.data(), sheet.content.size(), sheet.used.objects.data(),
                static_cast<int>(sheet.used.objects.size()));
    });
    if (error) throw std::runtime_error("cannot add a sheet: " + *error);
  }

 private:
  // The page number in the message counts from 0, as in source.chosen.
  template <typename Calls>
  void run_for(int number, Calls&& calls) {
    if (const auto error = failure_of(ctx_, calls))
      throw std::runtime_error("cannot place page " + std::to_string(number) + " of " + *source_.path + ": " +
                               *error);
  }

  fz_context* ctx_;
  pdf_document* dst_;
  const SheetSource& source_;
  SheetGrid grid_;
  Box sheet_;
  Kept forms_;  // one XObject per page of the file, made when first placed
};

}  // namespace

int append_sheets(fz_context* ctx, pdf_document* dst, const SheetSource& source, int per_sheet,
                  bool pad_to_even) {
  const std::optional<SheetGrid> grid = sheet_grid(per_sheet);
  if (!grid) throw std::invalid_argument(std::to_string(per_sheet) + " pages per sheet is not offered");
  SheetWriter writer(ctx, dst, source, *grid);
  int sheets = 0;
  // Five pages at four per sheet start sheets at 0 and 4, and the second sheet has three cells
  // left empty.
  for (std::size_t at = 0; at < source.chosen.size(); at += static_cast<std::size_t>(per_sheet)) {
    Sheet sheet(ctx);
    for (int cell = 0; cell < per_sheet && at + static_cast<std::size_t>(cell) < source.chosen.size(); ++cell)
      writer.place(sheet, cell, source.chosen[at + static_cast<std::size_t>(cell)]);
    writer.finish(sheet);
    ++sheets;
  }
  // Three sheets become four; with nothing chosen the count is 0, which is even, so no blank is
  // added.
  if (pad_to_even && sheets % 2 == 1) {
    writer.finish(Sheet(ctx));
    ++sheets;
  }
  return sheets;
}

}  // namespace tintora
