#include "core/pdf_merge.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <system_error>

#include "base/paths.h"
#include "core/mupdf_support.h"
#include "core/page_limits.h"
#include "core/pdf_sheets.h"
#include "core/sheet_layout.h"

namespace tintora {
namespace {

using mupdf::ContextPtr;
using mupdf::new_context;

using mupdf::append_page;
using mupdf::DocumentPtr;
using mupdf::Dropper;
using mupdf::failure_of;
using mupdf::inherited;
using mupdf::leads_out_of_page;
using mupdf::temporary_beside;
using GraftMapPtr = std::unique_ptr<pdf_graft_map, Dropper<pdf_drop_graft_map>>;

// --- Annotation copies: C calls only, run inside failure_of(). ---

// What the copies of one source file's annotations share.
struct SourceCopy {
  pdf_document* src;
  pdf_document* dst;
  pdf_graft_map* map;
  bool form_adopted;  // the source's form resources are in the output's /AcroForm
};

// Field trees are a few levels deep; the bound keeps a cyclic /Parent chain from looping.
constexpr int MAX_FIELD_DEPTH = 32;

// Puts a copy of value under key unless it would drag the source's structure along.
void put_grafted(fz_context* ctx, SourceCopy* s, pdf_obj* dict, pdf_obj* key, pdf_obj* value) {
  if (leads_out_of_page(ctx, value)) return;
  pdf_dict_put_drop(ctx, dict, key, pdf_graft_mapped_object(ctx, s->map, value));
}

// Tie an annotation to the source's page and objects; /P is set anew, the others have no place here.
int is_left_behind(fz_context* ctx, pdf_obj* key) {
  return pdf_name_eq(ctx, key, PDF_NAME(P)) || pdf_name_eq(ctx, key, PDF_NAME(Popup)) ||
         pdf_name_eq(ctx, key, PDF_NAME(Parent));
}

// The field type, looked up the /Parent chain like MuPDF's own lookup but without its error on a cycle.
pdf_obj* field_type(fz_context* ctx, pdf_obj* widget) {
  pdf_obj* node = widget;
  for (int depth = 0; pdf_is_dict(ctx, node) && depth <= MAX_FIELD_DEPTH; ++depth) {
    pdf_obj* type = pdf_dict_get(ctx, node, PDF_NAME(FT));
    if (type) return type;
    node = pdf_dict_get(ctx, node, PDF_NAME(Parent));
  }
  return nullptr;
}

// A signature's value is copied key by key, without the keys that lead to the source's structure (a
// /Reference leads to its catalog). It no longer matches the file's bytes, but a field without one is
// unsigned, and MuPDF draws an unsigned field as a "SIGN" tag instead of its appearance.
pdf_obj* copy_signature_value(fz_context* ctx, SourceCopy* s, pdf_obj* value) {
  pdf_obj* copy = pdf_add_new_dict(ctx, s->dst, pdf_dict_len(ctx, value));
  fz_try(ctx) {
    const int n = pdf_dict_len(ctx, value);
    for (int i = 0; i < n; ++i)
      put_grafted(ctx, s, copy, pdf_dict_get_key(ctx, value, i), pdf_dict_get_val(ctx, value, i));
  }
  fz_catch(ctx) {
    pdf_drop_obj(ctx, copy);
    fz_rethrow(ctx);
  }
  return copy;
}

// Puts a field's key on the copy, the value of a signature by its own rule.
void put_field_key(fz_context* ctx, SourceCopy* s, pdf_obj* copy, pdf_obj* key, pdf_obj* value,
                   int is_signature) {
  if (is_signature && pdf_name_eq(ctx, key, PDF_NAME(V)) && pdf_is_dict(ctx, value))
    pdf_dict_put_drop(ctx, copy, key, copy_signature_value(ctx, s, value));
  else
    put_grafted(ctx, s, copy, key, value);
}

void copy_own_keys(fz_context* ctx, SourceCopy* s, pdf_obj* annot, pdf_obj* copy, int is_signature) {
  const int n = pdf_dict_len(ctx, annot);
  for (int i = 0; i < n; ++i) {
    pdf_obj* key = pdf_dict_get_key(ctx, annot, i);
    if (!is_left_behind(ctx, key))
      put_field_key(ctx, s, copy, key, pdf_dict_get_val(ctx, annot, i), is_signature);
  }
}

// The field keys a widget takes from its parents (the inheritable ones and those of the terminal field
// it belongs to) that bear on how a viewer draws it. By text: MuPDF has no constant for some.
void inherit_field_keys(fz_context* ctx, SourceCopy* s, pdf_obj* field, pdf_obj* copy, int is_signature) {
  const char* const keys[] = {"FT", "Ff",     "V",   "DV", "DA", "Q",  "DS",
                              "RV", "MaxLen", "Opt", "TI", "I",  "TU", "TM"};
  for (const char* name : keys) {
    pdf_obj* value = pdf_dict_gets(ctx, field, name);
    if (!value || pdf_dict_gets(ctx, copy, name)) continue;
    pdf_obj* key = pdf_new_name(ctx, name);
    fz_try(ctx) {
      put_field_key(ctx, s, copy, key, value, is_signature);
    }
    fz_always(ctx) {
      pdf_drop_obj(ctx, key);
    }
    fz_catch(ctx) {
      fz_rethrow(ctx);
    }
  }
}

// "a.b.c" from the partial names up the /Parent chain.
void put_full_name(fz_context* ctx, pdf_obj* widget, pdf_obj* copy) {
  const char* parts[MAX_FIELD_DEPTH + 1];
  int count = 0;
  size_t length = 0;
  pdf_obj* node = widget;
  for (int depth = 0; pdf_is_dict(ctx, node) && depth <= MAX_FIELD_DEPTH; ++depth) {
    pdf_obj* t = pdf_dict_get(ctx, node, PDF_NAME(T));
    if (t) {
      parts[count] = pdf_to_text_string(ctx, t);
      length += std::strlen(parts[count]) + 1;
      ++count;
    }
    node = pdf_dict_get(ctx, node, PDF_NAME(Parent));
  }
  if (count == 0) return;
  char* name = static_cast<char*>(fz_malloc(ctx, length));
  name[0] = '\0';
  for (int i = count - 1; i >= 0; --i) {
    std::strcat(name, parts[i]);
    if (i > 0) std::strcat(name, ".");
  }
  fz_try(ctx) {
    pdf_dict_put_text_string(ctx, copy, PDF_NAME(T), name);
  }
  fz_always(ctx) {
    fz_free(ctx, name);
  }
  fz_catch(ctx) {
    fz_rethrow(ctx);
  }
}

pdf_obj* source_form(fz_context* ctx, pdf_document* doc) {
  return pdf_dict_get(ctx, pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root)), PDF_NAME(AcroForm));
}

pdf_obj* dict_in(fz_context* ctx, pdf_obj* parent, pdf_obj* key) {
  pdf_obj* dict = pdf_dict_get(ctx, parent, key);
  return pdf_is_dict(ctx, dict) ? dict : pdf_dict_put_dict(ctx, parent, key, 4);
}

// The output's /AcroForm, made on the first widget.
pdf_obj* output_form(fz_context* ctx, pdf_document* dst) {
  pdf_obj* form = dict_in(ctx, pdf_dict_get(ctx, pdf_trailer(ctx, dst), PDF_NAME(Root)), PDF_NAME(AcroForm));
  if (!pdf_is_array(ctx, pdf_dict_get(ctx, form, PDF_NAME(Fields))))
    pdf_dict_put_array(ctx, form, PDF_NAME(Fields), 8);
  return form;
}

// The source form's default resources (the fonts its /DA strings name) join the output's, a name taken
// by an earlier file keeping its first meaning; /NeedAppearances carries over.
void adopt_form(fz_context* ctx, SourceCopy* s, pdf_obj* form) {
  s->form_adopted = true;
  pdf_obj* src_form = source_form(ctx, s->src);
  if (pdf_to_bool(ctx, pdf_dict_gets(ctx, src_form, "NeedAppearances")))
    pdf_dict_puts(ctx, form, "NeedAppearances", PDF_TRUE);
  pdf_obj* src_resources = pdf_dict_get(ctx, src_form, PDF_NAME(DR));
  const int categories = pdf_dict_len(ctx, src_resources);
  if (categories == 0) return;
  pdf_obj* resources = dict_in(ctx, form, PDF_NAME(DR));
  for (int c = 0; c < categories; ++c) {
    pdf_obj* src_category = pdf_dict_get_val(ctx, src_resources, c);
    if (!pdf_is_dict(ctx, src_category)) continue;
    pdf_obj* category = dict_in(ctx, resources, pdf_dict_get_key(ctx, src_resources, c));
    const int n = pdf_dict_len(ctx, src_category);
    for (int i = 0; i < n; ++i) {
      pdf_obj* name = pdf_dict_get_key(ctx, src_category, i);
      if (!pdf_dict_get(ctx, category, name))
        put_grafted(ctx, s, category, name, pdf_dict_get_val(ctx, src_category, i));
    }
  }
}

// The widget's copy becomes a terminal field of its own: no /Parent, whose /Kids would lead to the
// source's other widgets and their pages, but what it inherited from there.
void make_field(fz_context* ctx, SourceCopy* s, pdf_obj* widget, pdf_obj* copy, int is_signature) {
  pdf_obj* field = pdf_dict_get(ctx, widget, PDF_NAME(Parent));
  for (int depth = 0; pdf_is_dict(ctx, field) && depth < MAX_FIELD_DEPTH; ++depth) {
    inherit_field_keys(ctx, s, field, copy, is_signature);
    field = pdf_dict_get(ctx, field, PDF_NAME(Parent));
  }
  pdf_obj* src_form = source_form(ctx, s->src);
  for (pdf_obj* key : {PDF_NAME(DA), PDF_NAME(Q)}) {
    pdf_obj* value = pdf_dict_get(ctx, src_form, key);
    if (value && !pdf_dict_get(ctx, copy, key)) put_grafted(ctx, s, copy, key, value);
  }
  put_full_name(ctx, widget, copy);
  pdf_obj* form = output_form(ctx, s->dst);
  if (!s->form_adopted) adopt_form(ctx, s, form);
  pdf_array_push(ctx, pdf_dict_get(ctx, form, PDF_NAME(Fields)), copy);
}

void copy_annotation(fz_context* ctx, SourceCopy* s, pdf_obj* annot, pdf_obj* new_page, pdf_obj* annots) {
  const int is_widget = pdf_name_eq(ctx, pdf_dict_get(ctx, annot, PDF_NAME(Subtype)), PDF_NAME(Widget));
  const int is_signature = is_widget && pdf_name_eq(ctx, field_type(ctx, annot), PDF_NAME(Sig));
  pdf_obj* copy = nullptr;
  fz_var(copy);
  fz_try(ctx) {
    copy = pdf_add_new_dict(ctx, s->dst, pdf_dict_len(ctx, annot) + 1);
    copy_own_keys(ctx, s, annot, copy, is_signature);
    pdf_dict_put(ctx, copy, PDF_NAME(P), new_page);
    if (is_widget) make_field(ctx, s, annot, copy, is_signature);
    pdf_array_push(ctx, annots, copy);
  }
  fz_always(ctx) {
    pdf_drop_obj(ctx, copy);
  }
  fz_catch(ctx) {
    fz_rethrow(ctx);
  }
}

// Grafting /Annots whole would bring the links and pop-ups along, and every widget's field tree.
void copy_annotations(fz_context* ctx, SourceCopy* s, pdf_obj* src_page, pdf_obj* new_page) {
  pdf_obj* src_annots = pdf_dict_get(ctx, src_page, PDF_NAME(Annots));
  const int n = pdf_array_len(ctx, src_annots);
  if (n == 0) return;
  pdf_obj* annots = pdf_dict_put_array(ctx, new_page, PDF_NAME(Annots), n);
  for (int i = 0; i < n; ++i) {
    pdf_obj* annot = pdf_array_get(ctx, src_annots, i);
    pdf_obj* subtype = pdf_dict_get(ctx, annot, PDF_NAME(Subtype));
    if (!pdf_is_dict(ctx, annot) || pdf_name_eq(ctx, subtype, PDF_NAME(Popup)) ||
        pdf_name_eq(ctx, subtype, PDF_NAME(Link)))
      continue;
    copy_annotation(ctx, s, annot, new_page, annots);
  }
  if (pdf_array_len(ctx, annots) == 0) pdf_dict_del(ctx, new_page, PDF_NAME(Annots));
}

// --- Steps, each a C++ function around one failure_of group of MuPDF calls. ---

// A source file and the document MuPDF reads from it. A file small enough is read whole, in one go:
// MuPDF reads a file through a 4 kB buffer that every seek empties, and copying pages seeks from object
// to object (a 300-page file took a third longer). The document reads from `bytes`, which stays put
// when the Source moves, and is dropped first.
struct FileBytes {
  std::unique_ptr<unsigned char[]> data;
  std::size_t size = 0;
};
struct Source {
  FileBytes bytes;
  DocumentPtr doc;
};
constexpr std::uintmax_t MAX_FILE_IN_MEMORY = 64u << 20;

// The file's bytes, or no value when it is larger than MAX_FILE_IN_MEMORY or cannot be read here (then
// MuPDF opens it and says why).
std::optional<FileBytes> small_file(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(utf8_path(path), ec);
  if (ec || size > MAX_FILE_IN_MEMORY) return std::nullopt;
  std::ifstream in(utf8_path(path), std::ios::binary);
  FileBytes bytes{std::make_unique_for_overwrite<unsigned char[]>(size), size};
  if (!in.read(reinterpret_cast<char*>(bytes.data.get()), static_cast<std::streamsize>(size)) ||
      in.peek() != std::ifstream::traits_type::eof())
    return std::nullopt;
  return bytes;
}

pdf_document* open_from_memory(fz_context* ctx, const FileBytes& bytes) {
  fz_stream* stream = fz_open_memory(ctx, bytes.data.get(), bytes.size);
  pdf_document* doc = nullptr;
  fz_try(ctx) {
    doc = pdf_open_document_with_stream(ctx, stream);
  }
  fz_always(ctx) {
    fz_drop_stream(ctx, stream);
  }
  fz_catch(ctx) {
    fz_rethrow(ctx);
  }
  return doc;
}

Source open_source(fz_context* ctx, const std::string& path) {
  std::optional<FileBytes> bytes = small_file(path);
  Source source{bytes ? std::move(*bytes) : FileBytes{}, DocumentPtr(nullptr, {ctx})};
  const bool in_memory = bytes.has_value();
  pdf_document* doc = nullptr;
  const auto error = failure_of(ctx, [&] {
    doc = in_memory ? open_from_memory(ctx, source.bytes) : pdf_open_document(ctx, path.c_str());
  });
  if (error) throw std::runtime_error("cannot open " + path + " as a PDF document: " + *error);
  source.doc.reset(doc);
  return source;
}

// The source's pages are found in one walk of its page tree, and each is copied by hand rather than
// with pdf_graft_mapped_page: that looks the page up from the root, kid by kid, and pdf_insert_page looks
// up the last page of the output the same way, so copying n pages took time in n squared (a 300-page
// file 60 % longer). MuPDF's page-tree cache (pdf_load_page_tree) would make lookups quick, but in 1.21
// every lookup through it leaks the page. Every object is still copied with the file's graft map.
using mupdf::PageTreeWalk;
using mupdf::TreeWalkEnd;

// One walk counts, a second stores: the list is sized by the pages there are, not by the /Count the
// file states.
std::vector<pdf_obj*> source_pages(fz_context* ctx, pdf_document* doc, const std::string& path) {
  std::vector<pdf_obj*> pages;
  pdf_obj* tree = nullptr;
  PageTreeWalk walk{ctx, MAX_PAGES_PER_FILE};
  bool whole = false;
  auto error = failure_of(ctx, [&] {
    tree = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/Pages");
    whole = walk.walk(tree);
  });
  if (!error && whole) {
    pages.resize(walk.found);
    walk = PageTreeWalk{ctx, MAX_PAGES_PER_FILE};
    walk.out = pages.data();
    error = failure_of(ctx, [&] { walk.walk(tree); });
  }
  if (error) throw std::runtime_error("cannot read the page tree of " + path + ": " + *error);
  if (walk.end == TreeWalkEnd::too_many_pages) throw too_many_pages_in_file(path);
  if (!whole)
    throw std::runtime_error("cannot read the page tree of " + path + ": " + tree_walk_fault(walk.end));
  return pages;
}

std::vector<int> chosen_pages(const MergeSource& source, int count) {
  if (source.pages) return *source.pages;
  std::vector<int> every(count);
  std::iota(every.begin(), every.end(), 0);
  return every;
}

// Checked here: MuPDF's own answer would not say which file.
void check_pages(const std::vector<int>& pages, int count, const std::string& path) {
  for (int page : pages)
    if (page < 0 || page >= count)
      throw std::runtime_error("page " + std::to_string(page) + " is outside " + path + ", which has " +
                               std::to_string(count) + " pages (counted from 0)");
}

GraftMapPtr new_graft_map(fz_context* ctx, pdf_document* dst) {
  pdf_graft_map* map = nullptr;
  const auto error = failure_of(ctx, [&] { map = pdf_new_graft_map(ctx, dst); });
  if (error) throw std::runtime_error("cannot prepare copying pages: " + *error);
  return GraftMapPtr(map, {ctx});
}

// A new page with copies of the keys that bear on printing; the others (/Annots apart) tie the page to
// the source: its parent, article beads, structure, thumbnail, actions, metadata.
void graft_page(fz_context* ctx, SourceCopy& s, pdf_obj* src_page) {
  pdf_obj* const own_keys[] = {PDF_NAME(Contents), PDF_NAME(BleedBox), PDF_NAME(TrimBox),
                               PDF_NAME(ArtBox),   PDF_NAME(UserUnit), PDF_NAME(Group)};
  pdf_obj* const inheritable_keys[] = {PDF_NAME(Resources), PDF_NAME(MediaBox), PDF_NAME(CropBox),
                                       PDF_NAME(Rotate)};
  pdf_obj* page = pdf_add_new_dict(ctx, s.dst, 8);
  fz_try(ctx) {
    pdf_dict_put(ctx, page, PDF_NAME(Type), PDF_NAME(Page));
    for (pdf_obj* key : own_keys)
      if (pdf_obj* value = pdf_dict_get(ctx, src_page, key))
        pdf_dict_put_drop(ctx, page, key, pdf_graft_mapped_object(ctx, s.map, value));
    for (pdf_obj* key : inheritable_keys)
      if (pdf_obj* value = inherited(ctx, src_page, key))
        pdf_dict_put_drop(ctx, page, key, pdf_graft_mapped_object(ctx, s.map, value));
    append_page(ctx, s.dst, page);
    if (pdf_dict_get(ctx, src_page, PDF_NAME(Annots))) copy_annotations(ctx, &s, src_page, page);
  }
  fz_always(ctx) {
    pdf_drop_obj(ctx, page);
  }
  fz_catch(ctx) {
    fz_rethrow(ctx);
  }
}

void copy_page(fz_context* ctx, SourceCopy& s, pdf_obj* src_page, int page, const std::string& path) {
  const auto error = failure_of(ctx, [&] { graft_page(ctx, s, src_page); });
  if (error)
    throw std::runtime_error("cannot copy page " + std::to_string(page) + " of " + path + ": " + *error);
}

void add_blank_page(fz_context* ctx, pdf_document* dst) {
  pdf_obj* page = nullptr;
  const auto error = failure_of(ctx, [&] {
    fz_try(ctx) {
      page = pdf_add_page(
          ctx, dst,
          fz_make_rect(0, 0, static_cast<float>(BLANK_PAGE_WIDTH), static_cast<float>(BLANK_PAGE_HEIGHT)), 0,
          nullptr, nullptr);
      append_page(ctx, dst, page);
    }
    fz_always(ctx) {
      pdf_drop_obj(ctx, page);
    }
    fz_catch(ctx) {
      fz_rethrow(ctx);
    }
  });
  if (error) throw std::runtime_error("cannot add a blank page: " + *error);
}

// Appends one source's pages (and its blank page or sheet) to dst; `written` counts the output's pages.
void append_source(fz_context* ctx, pdf_document* dst, const MergeSource& source, int& written) {
  const Source file = open_source(ctx, source.path);
  const std::vector<pdf_obj*> src_pages = source_pages(ctx, file.doc.get(), source.path);
  const int count = static_cast<int>(src_pages.size());
  const std::vector<int> pages = chosen_pages(source, count);
  check_pages(pages, count, source.path);
  const int per_sheet = source.per_sheet;
  const long long sides = (static_cast<long long>(pages.size()) + per_sheet - 1) / per_sheet;
  const long long total = static_cast<long long>(written) + sides + (source.pad_to_even && sides % 2 == 1);
  if (total > MAX_PAGES_PER_JOB) throw too_many_pages_in_job(total);
  // One map per source: a page listed twice, and resources its pages share, are copied once.
  const GraftMapPtr map = new_graft_map(ctx, dst);
  if (per_sheet > 1) {
    written += append_sheets(ctx, dst, {file.doc.get(), map.get(), src_pages, pages, &source.path}, per_sheet,
                             source.pad_to_even);
    return;
  }
  SourceCopy s{file.doc.get(), dst, map.get(), false};
  for (int page : pages) {
    copy_page(ctx, s, src_pages[page], page, source.path);
    ++written;
  }
  if (source.pad_to_even && pages.size() % 2 == 1) {
    add_blank_page(ctx, dst);
    ++written;
  }
}

void save_in_place(fz_context* ctx, pdf_document* doc, const std::string& out_path) {
  const std::string temp = utf8_text(temporary_beside(utf8_path(out_path)));
  std::optional<std::string> error =
      failure_of(ctx, [&] { pdf_save_document(ctx, doc, temp.c_str(), &pdf_default_write_options); });
  std::error_code ec;
  if (!error) {
    std::filesystem::rename(utf8_path(temp), utf8_path(out_path), ec);
    if (ec) error = ec.message();
  }
  if (!error) return;
  std::filesystem::remove(utf8_path(temp), ec);
  throw std::runtime_error("cannot write " + out_path + ": " + *error);
}

DocumentPtr new_output(fz_context* ctx) {
  pdf_document* doc = nullptr;
  const auto error = failure_of(ctx, [&] { doc = pdf_create_document(ctx); });
  if (error) throw std::runtime_error("cannot create a PDF document: " + *error);
  return DocumentPtr(doc, {ctx});
}

std::string empty_document_reason(const std::vector<MergeSource>& sources) {
  if (sources.empty()) return "the document would have no pages: the job has no files";
  std::string names;
  for (const MergeSource& source : sources) names += (names.empty() ? "" : ", ") + source.path;
  return "the document would have no pages: no page was found or selected in " + names;
}

}  // namespace

int merge_pdf_pages(const std::vector<MergeSource>& sources, const std::string& out_path, bool refuse_empty) {
  for (const MergeSource& source : sources)
    if (!is_pages_per_sheet(source.per_sheet))
      throw std::invalid_argument(std::to_string(source.per_sheet) + " pages per sheet is not offered");
  const ContextPtr owner = new_context();
  fz_context* ctx = owner.get();
  const DocumentPtr dst = new_output(ctx);
  int written = 0;
  for (const MergeSource& source : sources) append_source(ctx, dst.get(), source, written);
  if (written == 0 && refuse_empty) throw std::runtime_error(empty_document_reason(sources));
  save_in_place(ctx, dst.get(), out_path);
  return written;
}

}  // namespace tintora
