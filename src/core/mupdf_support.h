// What every MuPDF wrapper of ours shares: a quiet context of its own, the one runner of MuPDF calls, owners
// that drop MuPDF objects, the page-tree walk, PDF number text and the temporary name a file is written
// under. Include only from the wrapper files (pdf_document, pdf_merge, pdf_sheets, pdf_writer, pdf_canvas,
// poster_pdf, receipt_pdf).
#pragma once

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/system.h"

namespace tintora::mupdf {

// MuPDF prints its warnings (every open warns about missing ICC support) and errors itself unless told
// otherwise; ours arrive as exceptions.
inline void ignore_message(void*, const char*) {}

inline void silence(fz_context* ctx) {
  fz_set_warning_callback(ctx, ignore_message, nullptr);
  fz_set_error_callback(ctx, ignore_message, nullptr);
}

struct ContextDeleter {
  void operator()(fz_context* ctx) const { fz_drop_context(ctx); }
};
using ContextPtr = std::unique_ptr<fz_context, ContextDeleter>;

/// A context of its own: contexts that are not clones share nothing, so calls on several threads need no
/// locks. Throws std::runtime_error when MuPDF cannot make one.
inline ContextPtr new_context(size_t store_bytes = FZ_STORE_DEFAULT) {
  ContextPtr ctx(fz_new_context(nullptr, nullptr, store_bytes));
  if (!ctx) throw std::runtime_error("cannot create a MuPDF context");
  silence(ctx.get());
  return ctx;
}

/// Owner of a MuPDF object; drops it with the context it was made in.
template <auto Drop>
struct Dropper {
  fz_context* ctx;
  template <typename T>
  void operator()(T* p) const {
    Drop(ctx, p);
  }
};

using DocumentPtr = std::unique_ptr<pdf_document, Dropper<pdf_drop_document>>;

/// MuPDF's message when `calls` failed, else no value. MuPDF fails by longjmp out of `calls`, which skips
/// C++ destructors: `calls` makes only C calls, holds no object with a destructor, never throws or returns
/// early, and stores only into variables of the caller (which then hold what it set before failing).
template <typename Calls>
std::optional<std::string> failure_of(fz_context* ctx, Calls&& calls) {
  // Written after a longjmp: volatile, or the optimiser may keep it in a register the jump restores.
  volatile bool failed = false;
  std::string message;
  fz_try(ctx) {
    calls();
  }
  fz_catch(ctx) {
    failed = true;
    message = fz_caught_message(ctx);
  }
  if (failed) return message;
  return std::nullopt;
}

/// failure_of that throws std::runtime_error "what: MuPDF's message" when `calls` failed.
template <typename Calls>
void run(fz_context* ctx, const char* what, Calls&& calls) {
  if (const auto error = failure_of(ctx, calls)) throw std::runtime_error(std::string(what) + ": " + *error);
}

/// How a page-tree walk ended.
enum class TreeWalkEnd { whole, cyclic, too_deep, too_large, too_many_pages };

constexpr int MAX_TREE_DEPTH = 64;
constexpr int MAX_TREE_NODES = 1 << 20;

/// One walk of a page tree in order, with MuPDF's rule for telling a node from a page. The pages are
/// those the /Kids hold: a node's /Count is never trusted, and kids that are no dictionaries are no pages.
/// Makes only C calls and owns nothing, so it may run inside fz_try (MuPDF's errors longjmp through it).
struct PageTreeWalk {
  fz_context* ctx;
  int max_pages;
  /// A node met again below itself counts as one page, which then fails to load; otherwise the walk ends.
  bool cycle_is_page = false;
  /// Makes MuPDF's own page lookup agree with the walk: every node's /Count becomes the pages found
  /// below it, and kids that are no dictionaries leave the in-memory /Kids (the file is not changed).
  bool set_counts = false;
  pdf_obj** out = nullptr;  ///< when set, receives the pages in order (sized by an earlier walk)
  int found = 0;
  int budget = MAX_TREE_NODES;
  TreeWalkEnd end = TreeWalkEnd::whole;

  /// Walks the tree below node (the catalog's /Pages); false when it ended early (see `end`).
  bool walk(pdf_obj* node, pdf_cycle_list* up = nullptr, int depth = 0) {
    pdf_cycle_list here;
    if (depth > MAX_TREE_DEPTH) return stop(TreeWalkEnd::too_deep);
    if (pdf_cycle(ctx, &here, up, node)) return stop(TreeWalkEnd::cyclic);
    pdf_obj* kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
    const int before = found;
    for (int i = 0; i < pdf_array_len(ctx, kids); ++i) {
      pdf_obj* kid = pdf_array_get(ctx, kids, i);
      if (!pdf_is_dict(ctx, kid)) {
        if (set_counts) pdf_array_delete(ctx, kids, i--);
        continue;
      }
      if (--budget < 0) return stop(TreeWalkEnd::too_large);
      pdf_obj* type = pdf_dict_get(ctx, kid, PDF_NAME(Type));
      const bool is_node =
          type ? pdf_name_eq(ctx, type, PDF_NAME(Pages))
               : pdf_dict_get(ctx, kid, PDF_NAME(Kids)) && !pdf_dict_get(ctx, kid, PDF_NAME(MediaBox));
      pdf_cycle_list probe;
      const bool cycle = is_node && pdf_cycle(ctx, &probe, &here, kid);
      if (is_node && !(cycle && cycle_is_page)) {
        if (!walk(kid, &here, depth + 1)) return false;
      } else if (!take(kid)) {
        return false;
      }
    }
    if (set_counts && pdf_is_dict(ctx, node)) pdf_dict_put_int(ctx, node, PDF_NAME(Count), found - before);
    return true;
  }

 private:
  bool stop(TreeWalkEnd why) {
    end = why;
    return false;
  }
  bool take(pdf_obj* page) {
    if (found >= max_pages) return stop(TreeWalkEnd::too_many_pages);
    if (out) out[found] = page;
    ++found;
    return true;
  }
};

/// Why a walk that ended early read no page tree; empty for too_many_pages, which callers word themselves.
inline std::string tree_walk_fault(TreeWalkEnd end) {
  switch (end) {
    case TreeWalkEnd::cyclic:
      return "it is cyclic";
    case TreeWalkEnd::too_deep:
      return "it is deeper than " + std::to_string(MAX_TREE_DEPTH) + " levels";
    case TreeWalkEnd::too_large:
      return "it is larger than " + std::to_string(MAX_TREE_NODES) + " nodes";
    default:
      return "";
  }
}

/// Deep enough for any appearance (stream, resources, form, font, descriptor, file); the budget bounds
/// the walk over objects shared many times. A value past either is treated as reaching the structure.
constexpr int MAX_WALK_DEPTH = 64;
constexpr int MAX_WALK_CONTAINERS = 20000;

inline int is_structure(fz_context* ctx, pdf_obj* dict) {
  pdf_obj* type = pdf_dict_get(ctx, dict, PDF_NAME(Type));
  return pdf_name_eq(ctx, type, PDF_NAME(Page)) || pdf_name_eq(ctx, type, PDF_NAME(Pages)) ||
         pdf_name_eq(ctx, type, PDF_NAME(Catalog));
}

/// Whether grafting obj would copy a page, the page tree or the catalog along (a reply's /IRT reaches
/// the annotation it answers and through its /P the page and the whole tree; a GoTo action its target).
inline int reaches_structure(fz_context* ctx, pdf_obj* obj, pdf_cycle_list* up, int depth, int* budget) {
  if (!pdf_is_dict(ctx, obj) && !pdf_is_array(ctx, obj)) return 0;
  if (depth > MAX_WALK_DEPTH || --*budget < 0) return 1;
  pdf_cycle_list here;
  if (pdf_cycle(ctx, &here, up, obj)) return 0;  // on the path already: walked from there
  if (pdf_is_array(ctx, obj)) {
    const int n = pdf_array_len(ctx, obj);
    for (int i = 0; i < n; ++i)
      if (reaches_structure(ctx, pdf_array_get(ctx, obj, i), &here, depth + 1, budget)) return 1;
    return 0;
  }
  if (is_structure(ctx, obj)) return 1;
  const int n = pdf_dict_len(ctx, obj);
  for (int i = 0; i < n; ++i)
    if (reaches_structure(ctx, pdf_dict_get_val(ctx, obj, i), &here, depth + 1, budget)) return 1;
  return 0;
}

/// reaches_structure from value with a fresh budget. C calls only.
inline int leads_out_of_page(fz_context* ctx, pdf_obj* value) {
  int budget = MAX_WALK_CONTAINERS;
  return reaches_structure(ctx, value, nullptr, 0, &budget);
}

/// Appends page to the output's page tree, which is one level: the root's /Kids. C calls only.
inline void append_page(fz_context* ctx, pdf_document* dst, pdf_obj* page) {
  pdf_obj* tree = pdf_dict_getp(ctx, pdf_trailer(ctx, dst), "Root/Pages");
  pdf_array_push(ctx, pdf_dict_get(ctx, tree, PDF_NAME(Kids)), page);
  pdf_dict_put_int(ctx, tree, PDF_NAME(Count), pdf_dict_get_int(ctx, tree, PDF_NAME(Count)) + 1);
  pdf_dict_put(ctx, page, PDF_NAME(Parent), tree);
}

/// A key the page may take from its parents in the page tree, looked up at most MAX_TREE_DEPTH levels
/// up. C calls only.
inline pdf_obj* inherited(fz_context* ctx, pdf_obj* page, pdf_obj* key) {
  pdf_obj* node = page;
  for (int depth = 0; pdf_is_dict(ctx, node) && depth <= MAX_TREE_DEPTH; ++depth) {
    pdf_obj* value = pdf_dict_get(ctx, node, key);
    if (value) return value;
    node = pdf_dict_get(ctx, node, PDF_NAME(Parent));
  }
  return nullptr;
}

/// "595.2" rather than "595.200000": PDF numbers need no trailing zeros.
inline std::string pdf_number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", value);
  std::string s = text;
  s.erase(s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

/// The name out_path is written under before it is renamed into place: unique within the process (threads)
/// and across processes (the process id) that share the folder.
inline std::filesystem::path temporary_beside(const std::filesystem::path& out_path) {
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path temp = out_path;
  temp += ".tmp." + std::to_string(process_id()) + "." + std::to_string(++counter);
  return temp;
}

}  // namespace tintora::mupdf
