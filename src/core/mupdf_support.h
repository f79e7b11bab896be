// What every MuPDF wrapper of ours shares: a quiet context of its own, owners that drop MuPDF objects, and
// PDF number text. Include only from the wrapper files (pdf_document, pdf_merge, pdf_writer, poster_pdf).
#pragma once

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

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

/// "595.2" rather than "595.200000": PDF numbers need no trailing zeros.
inline std::string pdf_number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", value);
  std::string s = text;
  s.erase(s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

}  // namespace tintora::mupdf
