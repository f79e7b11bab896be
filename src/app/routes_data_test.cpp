/*
 * Builds a small tree of real files and symbolic links, then asks resolve_data_file for a table of
 * relative paths and compares whether each one gives a value.
 */
#include "app/routes_data.h"

#include <fstream>

#include "test_support.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using DataFiles = test_support::TempInstall;

TEST_F(DataFiles, OnlyRegularFilesInsideASubfolder) {
  const fs::path data = paths().data_dir;
  fs::create_directories(data / "previews" / "deep");
  fs::create_directories(data / "output");
  std::ofstream(data / "previews" / "a.png") << "png";
  std::ofstream(data / "previews" / "deep" / "b.png") << "png";
  std::ofstream(data / "tintora.db") << "db";
  std::ofstream(base() / "outside.txt") << "secret";
  // Both targets exist, so these two links are refused for where they lead: db.png resolves to
  // tintora.db, one path component where at least two are needed, and out.png leaves the data
  // folder.
  fs::create_symlink(data / "tintora.db", data / "previews" / "db.png");
  fs::create_symlink(base() / "outside.txt", data / "previews" / "out.png");
  fs::create_symlink(data / "previews" / "a.png", data / "output" / "ok.png");

  struct Case {
    const char* relative;
    bool served;
  };
  const Case cases[] = {
      {"previews/a.png", true},        {"previews/deep/b.png", true},
      {"output/ok.png", true},  // a link that stays in a subfolder
      {"tintora.db", false},    // the root of the data folder is never served
      {"previews/db.png", false},      {"previews/out.png", false},
      {"../logs/app.log", false},      {"previews/../tintora.db", false},
      {"/etc/passwd", false},          {"previews\\a.png", false},
      {"C:/previews/a.png", false},    {"previews", false},
      {"previews/missing.png", false}, {"previews//a.png", false},
  };
  // One loop runs the whole table, so the path is added to the message to tell which case failed.
  for (const Case& c : cases)
    EXPECT_EQ(c.served, resolve_data_file(data, c.relative).has_value()) << c.relative;
}

}  // namespace
}  // namespace tintora
