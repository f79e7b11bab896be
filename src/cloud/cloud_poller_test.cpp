/*
 * Runs the cloud intake end to end against a loopback HTTP server that plays the cloud, and checks
 * what is left behind: job rows, uploaded files, queue entries, status posts and console lines.
 * The fixture points cloud_url at that server, and its cycle() helper runs one poll_cycle, checks
 * the pause it returns and hands back the printed text. The server answers on another thread while
 * a test waits in a cycle, so the state they share sits behind a mutex. A test sets the job list
 * first, then runs a cycle, then inspects the results.
 */
#include "cloud/cloud_poller.h"

#include <fstream>
#include <thread>

#include "app/admin_session.h"
#include "app/routes_cloud.h"
#include "base/logging.h"
#include "base/text.h"
#include "cloud/cloud_sync.h"
#include "core/image_test_fixtures.h"
#include "core/job_manager.h"
#include "core/pdf_test_fixtures.h"
#include "core/print_room.h"
#include "database/db.h"
#include "database/migrate.h"
#include "database/models.h"
#include "platform/mutex.h"
#include "test_support.h"
#include "web/loopback_test_server.h"
#include "web/session.h"
#include "web/web_app.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The cloud service on loopback: lists `jobs`, serves files, and records the status posts.
class FakeCloud {
 public:
  // An empty path gives the bare address, which the fixture stores as cloud_url.
  std::string url(const std::string& path) const { return server_.url(path); }
  // Replaces the list and its status together, so a request sees either the old pair or the new
  // one. With a status other than 200 the jobs are not sent at all.
  void set_jobs(json jobs, int status = 200) {
    MutexLock lock(mutex_);
    jobs_ = std::move(jobs);
    list_status_ = status;
  }
  std::vector<std::string> posts() {
    MutexLock lock(mutex_);
    return posts_;
  }
  // Counts requests for the job list only; downloads and status posts do not add to it.
  std::size_t list_requests() {
    MutexLock lock(mutex_);
    return list_requests_.size();
  }

 private:
  std::vector<Route> routes() {
    return {
        {"/api/get_jobs_for_shop",
         {"POST"},
         [this](Request& req) {
           MutexLock lock(mutex_);
           list_requests_.push_back(req.json());
           return list_status_ == 200 ? json_response({{"jobs", jobs_}})
                                      : json_response({{"error", "x"}}, list_status_);
         }},
        {"/api/update_job_status",
         {"POST"},
         [this](Request& req) {
           MutexLock lock(mutex_);
           // Kept as "<job_id> <status>" in order of arrival, so one vector comparison checks both
           // the content and the order of the posts.
           posts_.push_back(req.json()["job_id"].get<std::string>() + " " +
                            req.json()["status"].get<std::string>());
           return json_response({{"ok", true}});
         }},
        {"/files/<name>",
         {"GET"},
         [this](Request& req) {
           const std::string name = req.param("name");
           // The delay keeps one import busy long enough for a second importer to arrive while the
           // file is still on its way.
           if (name == "slow.pdf") std::this_thread::sleep_for(std::chrono::milliseconds(300));
           // The ending of the name picks the body: real image bytes, plain text or a PDF. Tests
           // choose a case by the URL they list.
           if (ends_with(name, ".png"))
             return text_response(test_support::png_file(2, 2, 2, std::string(12, '\x7f')));
           if (ends_with(name, ".txt") || name == "ticket") return text_response("not a document\n");
           // Starts like a PDF but has no document behind the first line, so it gets past a look
           // at the leading bytes and fails only when it is opened.
           if (name == "broken.pdf") return text_response("%PDF-1.4 " + name);
           return text_response(test_support::pdf_file(1));
         }},
        {"/moved/<name>",
         {"GET"},
         [](Request& req) { return redirect_response("/files/" + req.param("name")); }},
    };
  }

  Mutex mutex_;
  json jobs_ GUARDED_BY(mutex_) = json::array();
  int list_status_ GUARDED_BY(mutex_) = 200;
  std::vector<json> list_requests_ GUARDED_BY(mutex_);
  std::vector<std::string> posts_ GUARDED_BY(mutex_);
  // Must stay the last member: the routes capture this object, so the mutex and the lists have to
  // exist before the server starts and outlive it when the object is destroyed.
  test_support::LoopbackServer server_{routes()};
};

// Each test gets a fresh fake cloud, rooms and contact record, with a shop profile and an uploads
// folder in place.
class CloudIntake : public test_support::MigratedInstall {
 protected:
  void SetUp() override {
    MigratedInstall::SetUp();
    // Without this row a cycle sends no request and returns NO_SHOP_PAUSE, as NoShopMeansNoRequest
    // shows.
    execute_query("INSERT INTO shop_profile (shop_id) VALUES ('shop-7')", {}, true);
    fs::create_directories(uploads_dir());
    Config c;
    c.cloud_url = cloud.url("");
    set_config(c);
  }
  QueueManager& queue() { return rooms.room_of("").queue(); }
  // A complete job as the cloud lists it; tests erase or overwrite members to get the faulty ones.
  // selected_pages_map is JSON text inside a string, not a nested object.
  json cloud_job(const std::string& id, json urls) {
    return {{"job_id", id},
            {"file_urls", std::move(urls)},
            {"customer_name", "Ravi"},
            {"copies", 2},
            {"duplex", "DOUBLE"},
            {"pages_per_sheet", 2},
            {"color_mode", "COLOR"},
            {"cost", 40.5},
            {"selected_pages_map", "{\"0\": [1, 2]}"}};
  }
  // Counts every entry of the folder, so a forgotten temporary file or conversion shows up as well
  // as a finished upload.
  static std::size_t upload_count() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(uploads_dir()), fs::directory_iterator{}));
  }
  // The console lines of one poller cycle.
  std::string cycle(std::chrono::seconds want_pause = POLL_INTERVAL) {
    ::testing::internal::CaptureStdout();
    // The contact member lives as long as the test, so the count of unanswered cycles carries over
    // from one call to the next.
    const auto pause = poll_cycle(contact, rooms);
    EXPECT_EQ(want_pause, pause);
    return ::testing::internal::GetCapturedStdout();
  }

  // Declared before the rooms, so it is destroyed after them and can still answer while they are
  // torn down.
  FakeCloud cloud;
  PrintRooms rooms;  // the shop's one room, its workers not started; it tells the fake cloud
  CloudContact contact;
};

TEST_F(CloudIntake, JobIsDownloadedInsertedQueuedAndReported) {
  // Both URLs end in a.pdf, and the second reaches its file through a redirect, so this one job
  // covers name clashes and redirects.
  cloud.set_jobs({cloud_job("cloud-1", {cloud.url("/files/a.pdf"), cloud.url("/moved/a.pdf")})});
  // An exact comparison: the line of the job comes before the count, and nothing else is printed.
  EXPECT_EQ("Inserted cloud job locally: cloud-1\nReceived 1 job(s) from cloud\n", cycle());
  const auto job = test_support::job_row("cloud-1");
  ASSERT_TRUE(job);
  EXPECT_EQ("Ravi", job->text("customer_name"));
  EXPECT_EQ("CLOUD", job->text("source"));
  EXPECT_EQ("QUEUED", job->text("status"));
  EXPECT_EQ(2, job->integer("copies"));
  EXPECT_EQ("DOUBLE", job->text("duplex"));
  EXPECT_EQ(2, job->integer("pages_per_sheet"));
  EXPECT_EQ("COLOR", job->text("color_mode"));
  EXPECT_EQ(40.5, job->real("cost"));
  EXPECT_EQ(json({{"0", {1, 2}}}), json::parse(*job->text("selected_pages")));
  // Paid online before it reached the shop: paid at the import.
  EXPECT_EQ("ONLINE", job->text("payment_mode"));
  EXPECT_EQ(job->text("created_at"), job->text("paid_at"));
  // Needed beside the comparison above, which would also hold if both times were missing.
  EXPECT_TRUE(job->text("paid_at"));
  const auto files = json::parse(*job->text("file_paths")).get<std::vector<std::string>>();
  ASSERT_EQ(2u, files.size());
  EXPECT_NE(files[0], files[1]);  // equal URL names stay apart
  for (const auto& f : files) {
    EXPECT_EQ(uploads_dir(), fs::path(f).parent_path());
    // The name from the URL is kept as the ending; what stands before it keeps the two files
    // apart.
    EXPECT_TRUE(ends_with(f, "_a.pdf")) << f;
    EXPECT_TRUE(fs::exists(f));
  }
  EXPECT_EQ((std::vector<std::string>{"cloud-1 RECEIVED_BY_SHOP", "cloud-1 QUEUED"}), cloud.posts());
  // The job stays in the snapshot because the workers of the room are not started.
  EXPECT_EQ(std::vector<std::string>{"cloud-1"}, queue().get_queue_snapshot());

  // Listed again: skipped silently but counted.
  EXPECT_EQ("Received 1 job(s) from cloud\n", cycle());
  // Still the two posts of the first import: a skipped job is not reported again.
  EXPECT_EQ(2u, cloud.posts().size());
  // Deleted on the dashboard: imported again.
  execute_query("DELETE FROM jobs WHERE job_id = 'cloud-1'", {}, true);
  // The row in the jobs table is what marks a job as imported, so once it is gone the same
  // identifier is new again.
  EXPECT_EQ("Inserted cloud job locally: cloud-1\nReceived 1 job(s) from cloud\n", cycle());
}

TEST_F(CloudIntake, AutoApproveOffDefaultsAndEmptyLists) {
  set_setting("auto_approve", "false");
  json job = cloud_job("cloud-2", {cloud.url("/files/b.pdf")});
  // A null name and an absent page map are both accepted: the first becomes "Cloud User", the
  // second "{}". An absent 'copies', by contrast, stops the cycle in the next test.
  job["customer_name"] = nullptr;
  job.erase("selected_pages_map");
  cloud.set_jobs({job});
  cycle();
  const auto row = test_support::job_row("cloud-2");
  EXPECT_EQ("Cloud User", row->text("customer_name"));
  EXPECT_EQ("{}", row->text("selected_pages"));
  EXPECT_EQ("PENDING_APPROVAL", row->text("status"));
  // With approval still pending there is no QUEUED post, and the queue stays empty.
  EXPECT_EQ(std::vector<std::string>{"cloud-2 RECEIVED_BY_SHOP"}, cloud.posts());
  EXPECT_TRUE(queue().get_queue_snapshot().empty());

  cloud.set_jobs(json::array());
  EXPECT_EQ("", cycle());  // an empty list prints nothing
  cloud.set_jobs(json::array(), 404);
  // The helper also checks the pause, so this shows that a 404 keeps the usual interval: the cloud
  // did answer.
  EXPECT_EQ("", cycle());  // neither does a non-200 answer
}

TEST_F(CloudIntake, ProblemJobsAreReportedAndRetried) {
  json no_files = cloud_job("cloud-3", json::array());
  // The fake cloud has no route for /nothing/, so the second download fails after the first file
  // is already stored.
  json second_missing = cloud_job("cloud-4", {cloud.url("/files/one.pdf"), cloud.url("/nothing/two.pdf")});
  cloud.set_jobs({no_files, second_missing});
  const std::string out = cycle();
  EXPECT_NE(std::string::npos, out.find("No file URLs received for job: cloud-3\n"));
  EXPECT_NE(std::string::npos, out.find("File download failed: " + cloud.url("/nothing/two.pdf") + " "));
  // Both jobs count as received although neither was inserted; the number is the length of the
  // list.
  EXPECT_NE(std::string::npos, out.find("Received 2 job(s) from cloud\n"));
  EXPECT_FALSE(test_support::job_row("cloud-3"));
  EXPECT_FALSE(test_support::job_row("cloud-4"));
  EXPECT_EQ(1u, upload_count());  // the first file stays
  EXPECT_TRUE(cloud.posts().empty());

  // A job missing a required member stops the cycle; the jobs after it wait for the next one.
  json broken = cloud_job("cloud-5", {cloud.url("/files/c.pdf")});
  // The broken job stands first, so the valid cloud-6 behind it shows whether the import went on.
  // The exact comparison below also rules out a "Received" line.
  broken.erase("copies");
  cloud.set_jobs({broken, cloud_job("cloud-6", {cloud.url("/files/d.pdf")})});
  EXPECT_EQ("Cloud polling error: Cloud job is missing 'copies'\n", cycle());
  EXPECT_FALSE(test_support::job_row("cloud-6"));
  // Only http and https are fetched: a job list can never read local files.
  cloud.set_jobs({cloud_job("cloud-7", {"file:///etc/passwd"})});
  // The search text ends in a space because the client's own detail follows the URL and is not
  // compared.
  EXPECT_NE(std::string::npos, cycle().find("File download failed: file:///etc/passwd "));
  EXPECT_FALSE(test_support::job_row("cloud-7"));
}

// Cloud files meet the checks of every channel: one the shop could not print fails the import, which
// is tried again in the next cycle, and a photo becomes the PDF the job prints.
TEST_F(CloudIntake, FilesTheShopCannotPrintFailTheImport) {
  struct Case {
    const char* file;
    std::string line;  // after "Cloud file refused: <url>: "
  };
  const Case cases[] = {
      {"notes.txt", "it is not a PDF, a PNG or JPEG image that the shop prints"},
      {"ticket", "it is not a PDF, a PNG or JPEG image that the shop prints"},  // no name, no known bytes
      {"broken.pdf", "it could not be opened as a PDF; it may be damaged, or not really a PDF"},
  };
  // The same identifier serves all three cases, since a refused job leaves no row that would make
  // the next one a duplicate.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string url = cloud.url(std::string("/files/") + c.file);
    // The refused file comes last, so a stored PDF and a converted photo already exist when the
    // import is given up and have to be removed.
    cloud.set_jobs(
        {cloud_job("cloud-r", {cloud.url("/files/first.pdf"), cloud.url("/files/photo.png"), url})});
    const std::string out = cycle();
    EXPECT_NE(std::string::npos, out.find("Cloud file refused: " + url + ": " + c.line + "\n")) << out;
    EXPECT_EQ(std::string::npos, out.find("Inserted")) << out;
    EXPECT_FALSE(test_support::job_row("cloud-r"));
    EXPECT_TRUE(cloud.posts().empty());
  }
  // Nothing of a refused try stays: the files before the refused one, and the photo's conversion, go with
  // it, so a job the cloud keeps listing cannot fill the disk one try at a time.
  EXPECT_EQ(0u, upload_count());

  cloud.set_jobs({cloud_job("cloud-p", {cloud.url("/files/photo.png")})});
  EXPECT_EQ("Inserted cloud job locally: cloud-p\nReceived 1 job(s) from cloud\n", cycle());
  const Job job = *get_job("cloud-p");
  ASSERT_EQ(1u, job.files.size());
  EXPECT_TRUE(ends_with(job.files[0].path, "_converted.pdf")) << job.files[0].path;
  // rfind with position 0 matches only at the start, so 0 means that the content begins with the
  // PDF marker.
  EXPECT_EQ(0u, test_support::read_file(job.files[0].path).rfind("%PDF-", 0));
  // The job prints the converted file but still shows the name from the URL.
  EXPECT_EQ("photo.png", job.files[0].display_name);
}

TEST_F(CloudIntake, NoShopMeansNoRequest) {
  execute_query("DELETE FROM shop_profile", {}, true);
  const std::string out = cycle(NO_SHOP_PAUSE);
  // One newline means exactly one console line, whatever its wording.
  EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n'));
  EXPECT_EQ(0u, cloud.list_requests());
}

TEST(CloudPoller, PauseDoublesUpToAMinute) {
  // Three seconds doubled per unanswered cycle: 3, 6, 12, 24, 48, and then 60 because 96 is over
  // the limit. The 1000 checks that a very long outage neither overflows nor leaves the limit.
  const std::pair<int, int> cases[] = {{0, 3},  {1, 6},  {2, 12}, {3, 24},
                                       {4, 48}, {5, 60}, {6, 60}, {1000, 60}};
  for (const auto& [unanswered, seconds] : cases) {
    SCOPED_TRACE(unanswered);
    EXPECT_EQ(std::chrono::seconds(seconds), poll_pause(unanswered));
  }
}

TEST_F(CloudIntake, UnreachableServiceIsSaidOnceBackedOffAndItsReturnSaidOnce) {
  const std::string answering = config().cloud_url;
  // Nothing listens on this port, so the connection fails and the cycle counts as unanswered.
  const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::closed_loopback_port());
  const auto point_at = [](const std::string& url) {
    Config c;
    c.cloud_url = url;
    set_config(c);
  };
  point_at(closed);
  // The first failure already doubles the pause from 3 to 6 seconds; the next two silent cycles
  // give 12 and 24.
  const std::string first = cycle(std::chrono::seconds(6));
  EXPECT_EQ(0u, first.rfind("Cloud polling error: ", 0)) << first;
  EXPECT_NE(std::string::npos, first.find("the cloud at " + closed + " does not answer")) << first;
  EXPECT_EQ(1, std::count(first.begin(), first.end(), '\n'));
  EXPECT_EQ("", cycle(std::chrono::seconds(12)));
  EXPECT_EQ("", cycle(std::chrono::seconds(24)));
  point_at(answering);
  // One answer resets the pause to 3 seconds at once. The list is still empty, so no "Received"
  // line follows.
  EXPECT_EQ("The cloud at " + answering + " answers again\n", cycle());
  EXPECT_EQ("", cycle());
  cloud.set_jobs(json::array(), 503);  // an answer, if not a list: no back-off
  EXPECT_EQ("", cycle());
}

TEST_F(CloudIntake, WithoutACloudAddressNothingIsAsked) {
  Config c;
  c.cloud_url = "";
  set_config(c);
  test_support::LogCapture log;
  ::testing::internal::CaptureStdout();
  // Called on the test's own thread: if the loop started despite the empty address, the test would
  // hang here.
  poll_cloud(rooms);  // returns at once
  update_cloud_status("job-1", "QUEUED");
  EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
  // The notice goes to the log and not to the console, which the check above found empty.
  EXPECT_EQ(std::vector<std::string>{"No cloud address configured (cloud_url): cloud jobs are not fetched"},
            log.messages(LogLevel::INFO));
  EXPECT_EQ(0u, cloud.list_requests());
  EXPECT_TRUE(cloud.posts().empty());
}

TEST_F(CloudIntake, AdminFetchAnswers) {
  WebApp app(base(), "test-secret");
  app.add_routes(cloud_routes(rooms));
  // Sends the dashboard's request, with or without the admin cookie, and returns the status and
  // the parsed body as a pair for comparison.
  const auto fetch = [&](bool signed_in) {
    Request req = make_request("POST", "/admin/api/fetch_cloud_jobs");
    if (signed_in)
      req.headers = {{"Cookie", admin_cookie_header("test-secret")}, {"Sec-Fetch-Site", "same-origin"}};
    const Response r = app.handle(req);
    return std::make_pair(r.status, json::parse(r.body_text()));
  };
  EXPECT_EQ(std::make_pair(401, json({{"error", "unauthorized"}})), fetch(false));
  // The same job twice: the second entry is skipped because the first has just been inserted, yet
  // the answer counts 2.
  cloud.set_jobs(
      {cloud_job("cloud-8", {cloud.url("/files/e.pdf")}), cloud_job("cloud-8", {cloud.url("/files/e.pdf")})});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(std::make_pair(200, json({{"success", true}, {"count", 2}})), fetch(true));
  ::testing::internal::GetCapturedStdout();
  cloud.set_jobs(json::array(), 503);
  EXPECT_EQ(std::make_pair(500, json({{"error", "Cloud returned non-200 status"}})), fetch(true));
  cloud.set_jobs({{{"file_urls", {cloud.url("/files/f.pdf")}}}});  // no job_id
  // Only the status is compared here, not the wording of the error.
  EXPECT_EQ(500, fetch(true).first);
  Config none;
  // A default Config has no cloud address, which is answered with 400 and not with the 500 of a
  // failed fetch.
  set_config(none);
  EXPECT_EQ(
      std::make_pair(400, json({{"error", "No cloud address configured: set cloud_url in tintora.conf"}})),
      fetch(true));
  execute_query("DELETE FROM shop_profile", {}, true);
  EXPECT_EQ(400, fetch(true).first);
}

TEST_F(CloudIntake, PollerAndAdminFetchImportOneNewJobOnce) {
  // The slow file makes the two imports overlap. Whichever takes the import lock second has to
  // find the row of the first and leave the file alone.
  cloud.set_jobs({cloud_job("cloud-9", {cloud.url("/files/slow.pdf")})});
  std::vector<std::string> outcomes(2);
  ::testing::internal::CaptureStdout();
  std::thread a([&] {
    CloudContact own;
    poll_cycle(own, rooms);
  });
  std::thread b([&] {
    // An exception that leaves a thread's function ends the whole program, so it is kept as text
    // and checked after the join. The other thread needs no such guard because poll_cycle never
    // throws.
    try {
      import_cloud_jobs("shop-7", CLOUD_LIST_TIMEOUT_ADMIN_MS, rooms);
    } catch (const std::exception& e) {
      outcomes[1] = e.what();
    }
  });
  a.join();
  b.join();
  // Read only after both joins, so the lines of both importers are in it.
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(1, std::count(out.begin(), out.end(), 'I')) << out;  // one "Inserted cloud job locally" line
  EXPECT_EQ("", outcomes[1]);                                    // the second importer finds the job present
  // A single file shows that the second importer did not download it again.
  EXPECT_EQ(1u, upload_count());
  EXPECT_EQ(1u, queue().get_queue_snapshot().size());
}

}  // namespace
}  // namespace tintora
