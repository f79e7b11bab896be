#include "core/preview_progress.h"

#include <gtest/gtest.h>

namespace tintora {
namespace {

PreviewFile file_of(int index, int pages) {
  PreviewFile f{index, "f" + std::to_string(index) + ".pdf", pages, {}, {}};
  for (int p = 0; p < pages; ++p)
    f.pages.push_back("/data/previews/j_f" + std::to_string(index) + "_p" + std::to_string(p) + ".png");
  return f;
}

std::vector<int> ready_of(const PreviewProgress& board, const std::string& job) {
  std::vector<int> out;
  const auto files = board.find(job);
  for (const FileProgress& f : files.value()) out.push_back(f.ready);
  return out;
}

// Pages written out of order show once those before them are there; a page told twice or out of range
// changes nothing.
TEST(PreviewProgress, ReadyCountsEachFilesWrittenFirstPages) {
  PreviewProgress board(4);
  auto tracking = board.track("j");
  const PreviewObserver& seen = *tracking->observer();
  ASSERT_TRUE(board.find("j"));
  EXPECT_TRUE(board.find("j")->empty());  // files still being counted
  seen.listed({file_of(0, 3), file_of(1, 2)});
  EXPECT_EQ((std::vector<int>{0, 0}), ready_of(board, "j"));
  struct Step {
    int file, page;
    std::vector<int> ready;
  };
  const Step steps[] = {{0, 1, {0, 0}}, {1, 0, {0, 1}}, {0, 0, {2, 1}},  {0, 0, {2, 1}},
                        {2, 0, {2, 1}}, {0, 7, {2, 1}}, {0, -1, {2, 1}}, {0, 2, {3, 1}}};
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.file) + "/" + std::to_string(s.page));
    seen.written(s.file, s.page);
    EXPECT_EQ(s.ready, ready_of(board, "j"));
  }
  EXPECT_EQ(file_of(0, 3).pages, board.find("j")->at(0).file.pages);
  tracking.reset();
  EXPECT_FALSE(board.find("j"));
}

// A reload starts a second render of the same job: it takes over, and the first one ending does not take
// the second's progress away.
TEST(PreviewProgress, ALaterRenderOfTheJobTakesOver) {
  PreviewProgress board(4);
  auto first = board.track("j");
  first->observer()->listed({file_of(0, 2)});
  auto second = board.track("j");
  EXPECT_TRUE(board.find("j")->empty());
  second->observer()->listed({file_of(0, 2)});
  first->observer()->written(0, 0);
  EXPECT_EQ(std::vector<int>{0}, ready_of(board, "j"));
  first.reset();
  ASSERT_TRUE(board.find("j"));
  second->observer()->written(0, 0);
  EXPECT_EQ(std::vector<int>{1}, ready_of(board, "j"));
}

// Full, a new job is rendered without being followed; the jobs followed keep their place.
TEST(PreviewProgress, AFullBoardFollowsNoMoreJobs) {
  PreviewProgress board(2);
  auto a = board.track("a"), b = board.track("b"), c = board.track("c");
  EXPECT_NE(nullptr, a->observer());
  EXPECT_EQ(nullptr, c->observer());
  EXPECT_FALSE(board.find("c"));
  auto again = board.track("b");
  EXPECT_NE(nullptr, again->observer());
  c.reset();
  EXPECT_TRUE(board.find("a"));
  a.reset();
  EXPECT_NE(nullptr, board.track("c")->observer());
}

}  // namespace
}  // namespace tintora
