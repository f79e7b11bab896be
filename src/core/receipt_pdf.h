// An order's receipt as a PDF, written with MuPDF's low-level API like the poster: on A6 paper, or on an
// 80 mm till roll as long as the order needs. Texts are drawn in Helvetica; characters it cannot show come
// from the emoji font when one is found, else from MuPDF's own fonts for their script (when the build has
// them: Devanagari, Bengali, emoji and the rest), else as "?". The only file that includes MuPDF's headers
// for receipts; callers see texts and bytes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tintora {

/// What the receipt says, already in words: the caller decides the wording, this file only lays it out.
struct ReceiptText {
  struct Row {
    std::string left, right;  ///< a file's name and its pages; a setting's name and its value
  };
  std::string shop_name;
  std::string order_code;
  std::string ordered_at;  ///< "2 Jan 2027, 09:05"; "" leaves the line out
  std::string customer;    ///< "" leaves the line out
  std::vector<Row> files;
  std::vector<Row> settings;
  std::string total;    ///< "INR 12.00", or words when there is no price
  std::string payment;  ///< "PAID (UPI, 2 Jan 2027, 09:10)" or "UNPAID"
};

enum class ReceiptPaper {
  a6,        ///< 105 x 148 mm pages; a long order goes on over further pages
  roll_80mm  ///< 80 mm wide, each page as long as its lines (at most 5 m, then another page)
};

/// Page sizes in points.
inline constexpr double A6_WIDTH = 297.64, A6_HEIGHT = 419.53;
inline constexpr double ROLL_WIDTH = 226.77;
inline constexpr double ROLL_MAX_HEIGHT = 14400;  // the largest page PDF readers take

/// Each text longer than this many bytes is cut (at a character) and ends with "…".
inline constexpr std::size_t MAX_RECEIPT_TEXT = 300;

/// The receipt's PDF bytes. Long texts wrap within the paper's width; every line is drawn whole on some
/// page. emoji_font: a font file tried after Helvetica (see find_emoji_font); one that cannot be read is
/// left out. Safe from any thread: every call has its own MuPDF context.
/// Throws std::runtime_error with MuPDF's message when the PDF cannot be made.
std::string draw_receipt(const ReceiptText& receipt, ReceiptPaper paper,
                         const std::optional<std::filesystem::path>& emoji_font);

/// draw_receipt with the emoji font looked for as the poster looks for it.
std::string create_receipt_pdf(const ReceiptText& receipt, ReceiptPaper paper);

}  // namespace tintora
