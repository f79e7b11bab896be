/*
 * Runs display_file_name over a table of stored paths: the directory and one complete stored
 * prefix go, and a name whose prefix is malformed or has nothing after it stays whole.
 */
#include "core/job.h"

#include <gtest/gtest.h>

namespace tintora {
namespace {

TEST(DisplayFileName, DropsTheStoredPrefixesOnly) {
  struct Case {
    const char* stored;
    const char* want;
  };
  // Each near miss breaks one part of the prefix: an x among the date's digits, a z in the hex
  // part, or the hex part with no date before it.
  const Case cases[] = {
      {"/d/uploads/12345678-1234-1234-1234-123456789abc_invoice.pdf", "invoice.pdf"},
      {"/d/whatsapp_media/20270101-101500_546cc12b_invoice.pdf", "invoice.pdf"},  // the bridge's
      {"C:\\d\\uploads\\12345678-1234-1234-1234-123456789abc_a b.pdf", "a b.pdf"},
      {"/d/20270101-101500_546cc12b_", "20270101-101500_546cc12b_"},  // nothing after the prefix
      {"/d/2027010x-101500_546cc12b_a.pdf", "2027010x-101500_546cc12b_a.pdf"},
      {"/d/20270101-101500_546cc12z_a.pdf", "20270101-101500_546cc12z_a.pdf"},
      {"/d/546cc12b_invoice.pdf", "546cc12b_invoice.pdf"},
      {"plain.pdf", "plain.pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, display_file_name(c.stored)) << c.stored;
}

}  // namespace
}  // namespace tintora
