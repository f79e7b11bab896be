#include "core/preview_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/image_converter.h"
#include "core/page_limits.h"
#include "core/pdf_test_fixtures.h"
#include "platform/mutex.h"
#include "test_support.h"

namespace tintora {
namespace {

using test_support::file_names;
using test_support::PdfPage;
using test_support::read_file;
using test_support::write_file;

// Inputs go below base() and images to previews_dir(), so a test can compare the whole image
// folder without its own PDFs showing up there.
class PreviewEngineTest : public test_support::TempInstall {
 protected:
  std::string write_pdf(const std::string& name, const std::vector<PdfPage>& pages) {
    const std::filesystem::path path = base() / "in" / name;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, test_support::pdf_file(pages));
    return path.string();
  }
  std::string write_pdf(const std::string& name, int pages) {
    return write_pdf(name, std::vector<PdfPage>(pages));
  }
  // Every image in the folder, by name.
  std::map<std::string, std::string> images() const {
    // The map is ordered by name and holds full contents, so two snapshots are equal exactly when
    // the same images exist with the same bytes. Take one only after the rendering call has
    // returned.
    std::map<std::string, std::string> out;
    for (const std::string& name : file_names(previews_dir())) out[name] = read_file(previews_dir() / name);
    return out;
  }
  // The text of the call's std::runtime_error. Success gives "no error", which holds no file path,
  // so a caller looking for one then fails. An exception of another type passes through to the
  // test.
  std::string message_of(const std::string& job_id, const std::vector<std::string>& files,
                         PreviewPool& pool) {
    try {
      generate_previews(job_id, files, pool);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no error";
  }
  // Made anew for each test. As a member of the derived class it is destroyed before the
  // TempInstall base, so its threads are joined before that base's destructor runs.
  PreviewPool pool_{4};
};

// The images of the pages in the folder's order: each page's preview, then the thumbnail drawn with it.
std::vector<std::string> names(const std::string& id, const std::vector<std::pair<int, int>>& pages) {
  std::vector<std::string> out;
  for (const auto& [file, page] : pages) {
    out.push_back(id + "_f" + std::to_string(file) + "_p" + std::to_string(page) + ".png");
    out.push_back(id + "_f" + std::to_string(file) + "_p" + std::to_string(page) + "_thumb");
  }
  return out;
}

TEST_F(PreviewEngineTest, EveryPageOfEveryFileInOrder) {
  const std::string first = write_pdf("1a2b_report.pdf", 3), second = write_pdf("3c4d_photo.pdf", 1);
  const std::vector<PreviewFile> files = generate_previews("a1b2c3d4", {first, second}, pool_);

  ASSERT_EQ(2u, files.size());
  EXPECT_EQ(0, files[0].file_index);
  EXPECT_EQ("1a2b_report.pdf", files[0].file_name);
  EXPECT_EQ(3, files[0].total_pages);
  EXPECT_EQ(
      (std::vector<std::string>{"/data/previews/a1b2c3d4_f0_p0.png", "/data/previews/a1b2c3d4_f0_p1.png",
                                "/data/previews/a1b2c3d4_f0_p2.png"}),
      files[0].pages);
  EXPECT_EQ(1, files[1].file_index);
  EXPECT_EQ("3c4d_photo.pdf", files[1].file_name);
  EXPECT_EQ(1, files[1].total_pages);
  EXPECT_EQ(std::vector<std::string>{"/data/previews/a1b2c3d4_f1_p0.png"}, files[1].pages);
  // Comparing the whole folder also catches an image too many, not only a missing one.
  EXPECT_EQ(names("a1b2c3d4", {{0, 0}, {0, 1}, {0, 2}, {1, 0}}), file_names(previews_dir()));
  EXPECT_EQ(612u, test_support::read_png_info(previews_dir() / "a1b2c3d4_f1_p0.png").width);
}

TEST_F(PreviewEngineTest, NoFilesGiveNoEntries) {
  // A batch without pages is never queued: run returns at once, and no worker sees it.
  EXPECT_TRUE(generate_previews("a1b2c3d4", {}, pool_).empty());
}

TEST_F(PreviewEngineTest, ParallelImagesAreTheSequentialOnes) {
  const std::vector<std::string> files = {write_pdf("a.pdf", 9), write_pdf("b.pdf", 1),
                                          write_pdf("c.pdf", 5)};
  PreviewPool one(1);
  const auto sequential_answer = generate_previews("job", files, one);
  const auto sequential = images();
  std::filesystem::remove_all(previews_dir());

  PreviewPool many(8);
  const auto parallel_answer = generate_previews("job", files, many);
  EXPECT_EQ(30u, sequential.size());  // 15 pages and their thumbnails
  EXPECT_TRUE(sequential == images());
  ASSERT_EQ(sequential_answer.size(), parallel_answer.size());
  for (std::size_t i = 0; i < parallel_answer.size(); ++i)
    EXPECT_EQ(sequential_answer[i].pages, parallel_answer[i].pages);
}

TEST_F(PreviewEngineTest, ReplacesImagesOfAnEarlierCall) {
  const std::string pdf = write_pdf("a.pdf", 2);
  generate_previews("job", {pdf}, pool_);
  const auto fresh = images();
  // The second call uses the same job id and file index, so its image names are the same and it
  // has to overwrite both of these files.
  write_file(previews_dir() / "job_f0_p0.png", "stale");
  write_file(previews_dir() / "job_f0_p1.png", "stale");
  generate_previews("job", {pdf}, pool_);
  EXPECT_TRUE(fresh == images());
}

TEST_F(PreviewEngineTest, FailsAtAFileThatCannotBeOpenedKeepingEarlierImages) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: the file does not exist
  };
  const Case cases[] = {{"gone.pdf", nullptr}, {"notes.pdf", "plain text, not a PDF\n"}, {"empty.pdf", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(previews_dir());
    const std::string bad = (base() / "in" / c.name).string();
    // The "in" folder exists by now: the first case writes no bad file, and its write_pdf calls
    // create the folder.
    if (c.content) write_file(bad, c.content);
    // The bad file has index 1, so counting stops there and third.pdf never enters the batch. The
    // two pages of first.pdf are still rendered before the error is thrown.
    const std::string message =
        message_of("job", {write_pdf("first.pdf", 2), bad, write_pdf("third.pdf", 1)}, pool_);
    EXPECT_NE(std::string::npos, message.find(bad)) << message;
    EXPECT_EQ(names("job", {{0, 0}, {0, 1}}), file_names(previews_dir()));  // nothing of files 1 and 2
  }
}

// A page-by-page rendering stops at the failing page: the pages before it stay, and whatever the other
// workers rendered beyond it is removed again.
TEST_F(PreviewEngineTest, FailsAtAPageThatCannotBeRenderedAsAPageByPageRenderingWould) {
  std::vector<PdfPage> pages(12);
  // In the batch, first.pdf is page 0 and broken.pdf takes 1 to 12, so this page is number 6 of
  // 16. Its failure cancels the pages not yet taken, and images already written for 7 to 15 are
  // removed, which leaves the six expected below.
  pages[5] = test_support::unrenderable_page();
  const std::string broken = write_pdf("broken.pdf", pages);
  const std::string message =
      message_of("job", {write_pdf("first.pdf", 1), broken, write_pdf("last.pdf", 3)}, pool_);
  EXPECT_NE(std::string::npos, message.find("page 5 of " + broken)) << message;
  EXPECT_EQ(names("job", {{0, 0}, {1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}}), file_names(previews_dir()));
}

// The page shows each image as soon as the observer hears of it: the files come first, before any image;
// each image is whole when it is told, once; one worker writes them first pages first.
TEST_F(PreviewEngineTest, TellsOfTheFilesAndOfEachImageAsItIsWritten) {
  std::vector<PdfPage> broken_pages(4);
  broken_pages[2] = test_support::unrenderable_page();
  const std::string a = write_pdf("a.pdf", 3), b = write_pdf("b.pdf", 1),
                    broken = write_pdf("c.pdf", broken_pages);
  struct Case {
    int workers;
    std::vector<std::string> files;
    std::vector<std::pair<int, int>> told;  // in this order when there is one worker
  };
  // The failing file is tried with one worker only: the failure then cancels the batch before a
  // later page is taken, so the list is exact. With more workers, pages past the failing one might
  // already be told.
  const Case cases[] = {{1, {a, b}, {{0, 0}, {0, 1}, {0, 2}, {1, 0}}},
                        {4, {a, b}, {{0, 0}, {0, 1}, {0, 2}, {1, 0}}},
                        {1, {b, broken, a}, {{0, 0}, {1, 0}, {1, 1}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.told));
    std::filesystem::remove_all(previews_dir());
    PreviewPool pool(c.workers);
    Mutex mutex;
    std::vector<int> listed;  // total pages per file
    std::vector<std::pair<int, int>> told;
    int missing = 0;  // images told before they were there
    PreviewObserver observer;
    observer.listed = [&](const std::vector<PreviewFile>& files) {
      MutexLock lock(mutex);
      for (const PreviewFile& f : files) listed.push_back(f.total_pages);
      // The call has made the folder by now but rendered nothing, so each image found here is one
      // that came too early and counts as an error.
      missing += static_cast<int>(file_names(previews_dir()).size());
    };
    // Runs on the workers, possibly several at once, so the mutex guards the shared lists. A
    // worker tells of a page before it marks it finished, and the call waits for that, so these
    // references stay valid throughout.
    observer.written = [&](int file, int page) {
      MutexLock lock(mutex);
      told.emplace_back(file, page);
      try {
        if (test_support::read_png_info(previews_dir() / preview_image_name("job", file, page)).width == 0)
          ++missing;
      } catch (const std::exception&) {
        // Counted here because the engine swallows whatever an observer throws; an unreadable
        // image would otherwise go unnoticed.
        ++missing;
      }
    };
    // The case with the broken file is meant to throw; what was told up to then is checked either
    // way.
    try {
      generate_previews("job", c.files, pool, &observer);
    } catch (const std::runtime_error&) {
    }
    MutexLock lock(mutex);
    // The sizes match only if listed came once and covered each file, including the one with the
    // broken page, which can be opened and counted.
    EXPECT_EQ(c.files.size(), listed.size());
    EXPECT_EQ(0, missing);
    // Several workers tell in no fixed order. After sorting, a page told twice or not at all still
    // makes the lists differ.
    if (c.workers > 1) std::sort(told.begin(), told.end());
    EXPECT_EQ(c.told, told);
  }
}

// The first page is drawn alone, so it comes as soon as one worker can draw it: when it is told, no other
// page of the call has been written, and every other page comes after it.
TEST_F(PreviewEngineTest, TheFirstPageComesFirstAndAlone) {
  const std::string pdf = write_pdf("a.pdf", 12);
  Mutex mutex;
  std::vector<std::pair<int, int>> told;
  std::size_t images_when_first = 0;
  PreviewObserver observer;
  observer.written = [&](int file, int page) {
    MutexLock lock(mutex);
    if (told.empty()) images_when_first = file_names(previews_dir()).size();
    told.emplace_back(file, page);
  };
  generate_previews("job", {pdf}, pool_, &observer);
  MutexLock lock(mutex);
  ASSERT_EQ(12u, told.size());
  EXPECT_EQ(std::make_pair(0, 0), told.front());
  EXPECT_EQ(1u, images_when_first);
}

// The first page is drawn from the document its pages were counted in, on the calling thread, not from
// a second opening by a worker: a file gone once it is counted still gives its first page, and only the
// later pages, which the workers open anew, fail.
TEST_F(PreviewEngineTest, TheFirstPageIsDrawnFromTheDocumentThatWasCounted) {
  const std::string pdf = write_pdf("a.pdf", 3);
  bool removed = false;
  PreviewObserver observer;
  observer.listed = [&](const std::vector<PreviewFile>&) {
    std::error_code ec;
    removed = std::filesystem::remove(pdf, ec);
  };
  EXPECT_THROW(generate_previews("job", {pdf}, pool_, &observer), std::runtime_error);
  if (!removed) GTEST_SKIP() << "an open file cannot be removed here";
  std::vector<std::string> left;
  for (const auto& [name, bytes] : images()) left.push_back(name);
  EXPECT_EQ(names("job", {{0, 0}}), left);
}

// A thumbnail asked for while the job's preview is still to draw that page waits for the one drawn with
// it: here the file is gone by then, so only the preview's open document can still draw the page.
TEST_F(PreviewEngineTest, AThumbnailAskedForDuringThePreviewIsTheOneItDraws) {
  const std::string pdf = write_pdf("a.pdf", 2);
  bool removed = false;
  std::future<std::optional<Thumbnail>> asked;
  PreviewObserver observer;
  observer.written = [&](int file_index, int page) {
    if (file_index != 0 || page != 0) return;
    std::error_code ec;
    removed = std::filesystem::remove(pdf, ec);
    asked = std::async(std::launch::async, [&] { return page_thumbnail("job", pdf, 0, 0, pool_); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the request is under way meanwhile
  };
  // Page 1 fails: its worker opens the file again.
  EXPECT_THROW(generate_previews("job", {pdf}, pool_, &observer), std::runtime_error);
  if (!removed) GTEST_SKIP() << "an open file cannot be removed here";
  const std::optional<Thumbnail> thumbnail = asked.get();
  ASSERT_TRUE(thumbnail);
  EXPECT_EQ(previews_dir() / thumbnail_image_name("job", 0, 0), thumbnail->path);
  EXPECT_EQ(names("job", {{0, 0}}), file_names(previews_dir()));
}

// The colour of each file's pages comes with the preview, as looking at them alone finds it.
TEST_F(PreviewEngineTest, ThePreviewFindsEachPagesColour) {
  std::filesystem::create_directories(base() / "in");
  const std::string mixed = (base() / "in" / "mixed.pdf").string();
  write_file(mixed, test_support::pdf_of_contents(test_support::black_red_grey_blue_pages()));
  PdfPage grey;
  grey.grey = true;
  const std::vector<std::string> files = {mixed, write_pdf("grey.pdf", {grey, grey}),
                                          write_pdf("band.pdf", 1)};
  const std::vector<PreviewFile> answer = generate_previews("job", files, pool_);
  ASSERT_EQ(3u, answer.size());
  const std::vector<std::vector<bool>> want = {{false, true, false, true}, {false, false}, {true}};
  for (std::size_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE(files[f]);
    EXPECT_EQ(want[f], answer[f].colour);
    EXPECT_EQ(find_colour_pages(files[f], pool_).colour, answer[f].colour);
  }
}

// The answer and the images follow the pages the tree holds: a stated /Count of 2^31 - 1 once made the
// preview allocate per claimed page until the machine ran out of memory, and -1 reached the answer.
TEST_F(PreviewEngineTest, PagesAreCountedFromThePageTree) {
  struct Case {
    std::string count;
    int want_pages;
  };
  for (const Case& c : {Case{"-1", 2}, Case{"5", 2}, Case{"0", 2}}) {
    SCOPED_TRACE(c.count);
    std::filesystem::remove_all(previews_dir());
    const std::string pdf = (base() / "liar.pdf").string();
    // /Kids lists the same page object twice, which makes two pages whatever /Count says: -1 and 0
    // state too few, 5 too many.
    write_file(pdf, test_support::pdf_of_objects(
                        {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                         {2, "<< /Type /Pages /Kids [3 0 R 3 0 R] /Count " + c.count + " >>"},
                         {3, test_support::sized_page(200, 300)}}));
    const auto files = generate_previews("job", {pdf}, pool_);
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(c.want_pages, files[0].total_pages);
    EXPECT_EQ(static_cast<std::size_t>(c.want_pages), files[0].pages.size());
    EXPECT_EQ(names("job", {{0, 0}, {0, 1}}), file_names(previews_dir()));
  }
}

// Refused before anything is rendered: a file past its limit, and files within theirs but past the
// job's together (one page listed 4,000 times in each of three files).
TEST_F(PreviewEngineTest, FilesAndJobsPastTheirPageLimitsAreRefusedWhole) {
  // A PDF that lists one small page `listed` times while its /Count says 1, so a limit that relied
  // on the stated count would let it through.
  auto listing = [&](const std::string& name, int listed) {
    const std::string pdf = (base() / name).string();
    write_file(
        pdf,
        test_support::pdf_of_objects(
            {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
             {2, "<< /Type /Pages /Kids [" + test_support::repeated_reference(3, listed) + "] /Count 1 >>"},
             {3, test_support::sized_page(20, 30)}}));
    return pdf;
  };
  const std::string small = write_pdf("small.pdf", 1), huge = listing("huge.pdf", 100000),
                    big = listing("big.pdf", 4000);
  struct Case {
    std::vector<std::string> files;
    std::string want;
  };
  // In the second case the total is 1 + 4000 + 4000 = 8001 before the last file, and 12001 with
  // it, which is over 10000. The message says "or more" because counting ends at the file that
  // crosses the limit.
  const Case cases[] = {
      {{small, huge}, huge + " has more than 5000 pages; a file may have at most 5000"},
      {{small, big, big, big}, "the job has 12001 pages or more; a job may have at most 10000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    try {
      generate_previews("job", c.files, pool_);
      ADD_FAILURE() << "rendered";
    } catch (const PageLimitError& e) {
      EXPECT_EQ(c.want, std::string(e.what()));
    }
    // small.pdf comes first and is within the limits, yet has no image either: the whole job is
    // counted before the first page is queued.
    EXPECT_EQ(std::vector<std::string>{}, file_names(previews_dir()));
  }
}

// A 100 x 100 image declaring 0.35 dpi becomes a page 20,000 points wide: 1.3 GB at one pixel a point.
TEST_F(PreviewEngineTest, AnImageOfAbsurdResolutionPreviewsWithinTheSideLimit) {
  const std::filesystem::path png = base() / "in" / "tiny_dpi.png";
  std::filesystem::create_directories(png.parent_path());
  // At 14 pixels a metre, 100 pixels are about 7.14 metres or 281 inches, which at 72 points an
  // inch is roughly 20,250 points a side.
  write_file(png, test_support::png_file(100, 100, 2, test_support::repeat_pixel(100 * 100, "\x10\x80\xf0"),
                                         test_support::phys_chunk(14, 14)));  // 14 pixels a metre
  const std::string pdf = (base() / "in" / "converted.pdf").string();
  ASSERT_TRUE(convert_image_to_pdf(png.string(), pdf).success);
  generate_previews("job", {pdf}, pool_);
  const test_support::PngInfo image = test_support::read_png_info(previews_dir() / "job_f0_p0.png");
  // Both sides shrink by the same factor, so the square page stays square.
  EXPECT_EQ(1599u, image.width);
  EXPECT_EQ(1599u, image.height);
}

TEST_F(PreviewEngineTest, JobIdCannotLeaveThePreviewFolder) {
  struct Case {
    std::string job_id, want_prefix;
  };
  const Case cases[] = {
      {"../../escape", "escape"},
      {"a/../../b", "b"},
      {"..", ""},
      {"/tmp/x", "x"},
      {"a1b2c3d4-0000-4000-8000-000000000000",
       "a1b2c3d4-0000-4000-8000-000000000000"},  // ours stay as they are
  };
  const std::string pdf = write_pdf("a.pdf", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job_id);
    EXPECT_EQ(c.want_prefix + "_f2_p7.png", preview_image_name(c.job_id, 2, 7));
    std::filesystem::remove_all(previews_dir());
    const auto files = generate_previews(c.job_id, {pdf}, pool_);
    EXPECT_EQ(std::vector<std::string>{"/data/previews/" + c.want_prefix + "_f0_p0.png"}, files[0].pages);
    EXPECT_EQ(names(c.want_prefix, {{0, 0}}), file_names(previews_dir()));
  }
  std::vector<std::string> everything;
  for (const auto& e : std::filesystem::recursive_directory_iterator(base()))
    if (e.is_regular_file()) everything.push_back(std::filesystem::relative(e.path(), base()).string());
  EXPECT_EQ((std::vector<std::string>{"data/previews/a1b2c3d4-0000-4000-8000-000000000000_f0_p0.png",
                                      "data/previews/a1b2c3d4-0000-4000-8000-000000000000_f0_p0_thumb",
                                      "in/a.pdf"}),
            [&] {
              std::sort(everything.begin(), everything.end());
              return everything;
            }());
}

TEST_F(PreviewEngineTest, ConcurrentCallsAllComplete) {
  const std::vector<std::string> files = {write_pdf("a.pdf", 6), write_pdf("b.pdf", 2)};
  PreviewPool one(1);
  generate_previews("reference", files, one);
  std::vector<std::future<std::vector<PreviewFile>>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(
        std::launch::async, [&, i] { return generate_previews("job" + std::to_string(i), files, pool_); }));
  for (int i = 0; i < 4; ++i) {
    const std::string id = "job" + std::to_string(i);
    SCOPED_TRACE(id);
    const auto answer = calls[i].get();
    ASSERT_EQ(2u, answer.size());
    EXPECT_EQ(6, answer[0].total_pages);
    EXPECT_EQ(2, answer[1].total_pages);
    for (const auto& [file, page] : std::vector<std::pair<int, int>>{{0, 0}, {0, 5}, {1, 1}})
      EXPECT_EQ(read_file(previews_dir() / preview_image_name("reference", file, page)),
                read_file(previews_dir() / preview_image_name(id, file, page)));
  }
  EXPECT_EQ(5u * 8u * 2u, file_names(previews_dir()).size());  // each page's image and thumbnail
}

// With one worker and a long job under way, a short job that arrives gets every other page, so it ends
// first instead of waiting for the long one.
TEST_F(PreviewEngineTest, AShortJobIsNotQueuedBehindALongOne) {
  // Declared before long_call, whose std::async future waits for its call when destroyed, so the
  // pool outlives that call however the test ends.
  PreviewPool one(1);
  const std::string long_pdf = write_pdf("long.pdf", 40), short_pdf = write_pdf("short.pdf", 2);
  auto long_call = std::async(std::launch::async, [&] { return generate_previews("long", {long_pdf}, one); });
  // Once the first image exists, the long job is known to be queued and running before the short
  // one arrives.
  while (!std::filesystem::exists(previews_dir() / "long_f0_p0.png"))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The short batch joins the queue behind the long one, and the worker then alternates: long,
  // short page 0, long, short page 1. The long job gains only a few pages of its 40 in that time.
  generate_previews("short", {short_pdf}, one);
  // A wait of zero seconds only asks for the state; timeout means the long call is still running.
  EXPECT_EQ(std::future_status::timeout, long_call.wait_for(std::chrono::seconds(0)));
  EXPECT_EQ(40, long_call.get()[0].total_pages);
}

}  // namespace
}  // namespace tintora
