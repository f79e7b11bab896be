/*
 * Checks that UTF-8 names survive the conversion to a path and back, and that relative_inside
 * judges the resolved location. The second test builds a small real folder tree, because links can
 * be followed only on disk.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;

TEST(Paths, Utf8RoundTrip) {
  // Two-byte and three-byte characters, spelled as bytes so that the source file's encoding plays
  // no part.
  const std::string name = "caf\xC3\xA9 \xE2\x82\xAC.pdf";
  EXPECT_EQ(name, utf8_text(utf8_path(name)));
}

TEST(Paths, RelativeInside) {
  const fs::path dir = test_support::fresh_test_dir();
  fs::create_directories(dir / "root" / "sub");
  fs::create_directories(dir / "rootless");
  test_support::write_file(dir / "root" / "sub" / "a.txt", "a");
  test_support::write_file(dir / "outside.txt", "o");
  // The link's own name lies inside root, but resolving it leads to outside.txt, so no value is
  // expected.
  fs::create_symlink(dir / "outside.txt", dir / "root" / "link.txt");
  struct Case {
    fs::path path;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {dir / "root" / "sub" / "a.txt", fs::path("sub") / "a.txt"},
      {dir / "root" / "sub" / ".." / "sub" / "a.txt", fs::path("sub") / "a.txt"},
      {dir / "root" / "new.txt", fs::path("new.txt")},  // need not exist yet
      {dir / "root", std::nullopt},                     // the root itself
      {dir / "root" / ".." / "outside.txt", std::nullopt},
      {dir / "root" / "link.txt", std::nullopt},  // a link that leads out
      {dir / "rootless", std::nullopt},           // shares the name's start only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(c.want, relative_inside(dir / "root", c.path));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tintora
