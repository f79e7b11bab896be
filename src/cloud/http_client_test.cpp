/*
 * Tests the HTTP client and the status post against a loopback service and a port where nobody
 * listens. The service records the posts it gets and offers one route per kind of answer: plain,
 * redirected, missing and slow. Tests choose the time-outs to fit the slow route, and check which
 * kind of failure is reported and what is left on disk.
 */
#include "cloud/http_client.h"

#include <atomic>
#include <fstream>
#include <thread>

#include "cloud/cloud_sync.h"
#include "platform/mutex.h"
#include "test_support.h"
#include "web/loopback_test_server.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A small loopback service that records what it was sent.
class FakeService {
 public:
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<json> posts() {
    MutexLock lock(mutex_);
    return posts_;
  }
  // Atomic because a test sets it while the server's handler reads it.
  std::atomic<int> status_ = 200;

 private:
  std::vector<Route> routes() {
    return {
        {"/api/update_job_status",
         {"POST"},
         [this](Request& req) {
           MutexLock lock(mutex_);
           posts_.push_back(req.json());
           return json_response({{"ok", false}}, status_);
         }},
        {"/file", {"GET"}, [](Request&) { return text_response("file body"); }},
        {"/moved", {"GET"}, [](Request&) { return redirect_response("/file"); }},
        {"/missing", {"GET"}, [](Request&) { return text_response("no", 404); }},
        {"/slow",
         {"GET"},
         [](Request&) {
           // Longer than the 300 ms and 500 ms time-outs used on this route, so the client gives
           // up after connecting but before an answer.
           std::this_thread::sleep_for(std::chrono::milliseconds(1500));
           return text_response("late");
         }},
    };
  }

  Mutex mutex_;
  std::vector<json> posts_ GUARDED_BY(mutex_);
  // Last, so that the mutex and the list exist before a handler can run and outlive the server.
  test_support::LoopbackServer server_{routes()};
};

using test_support::closed_loopback_port;

using test_support::read_file;

using HttpClient = test_support::TempInstall;

TEST_F(HttpClient, StatusPostReachesTheServiceAndIgnoresItsAnswer) {
  FakeService service;
  // Set before the post, to show that a failing status from the service is not treated as a
  // failure of the call.
  service.status_ = 500;
  Config c;
  c.cloud_url = service.url("");
  set_config(c);
  ::testing::internal::CaptureStdout();
  update_cloud_status("a1b2c3d4", "PRINTING");
  EXPECT_EQ("", ::testing::internal::GetCapturedStdout());  // a 500 is ignored silently
  EXPECT_EQ(std::vector<json>{json({{"job_id", "a1b2c3d4"}, {"status", "PRINTING"}})}, service.posts());
}

TEST_F(HttpClient, UnreachableServiceCostsOneConsoleLine) {
  Config c;
  c.cloud_url = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
  set_config(c);
  ::testing::internal::CaptureStdout();
  update_cloud_status("a1b2c3d4", "COMPLETED");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, out.rfind("Cloud status sync failed: ", 0)) << out;
  // One newline: the failure is reported once and the post is not tried again.
  EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n'));
}

// Covers both values of could_not_connect. A refused port gives true; a time-out after connecting
// and a refused scheme give false.
TEST_F(HttpClient, FailuresTellConnectingApartFromTheRest) {
  FakeService service;
  struct Case {
    std::string url;
    long timeout_ms;
    bool could_not_connect;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/x", 2000, true},
      {service.url("/slow"), 300, false},   // connected, then no answer in time
      {"file:///etc/passwd", 2000, false},  // only http and https are spoken
      {"ftp://127.0.0.1/x", 2000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      http_get(c.url, c.timeout_ms);
      // Reached when no exception came, which would otherwise pass unnoticed.
      ADD_FAILURE() << "answered";
    } catch (const HttpError& e) {
      EXPECT_EQ(c.could_not_connect, e.could_not_connect()) << e.what();
    }
  }
  // A 404 is an answer, so it comes back as a status and does not throw.
  EXPECT_EQ(404, http_get(service.url("/missing"), 2000).status);
}

TEST_F(HttpClient, DownloadsFollowRedirectsAndLeaveNothingOnFailure) {
  FakeService service;
  const fs::path dest = base() / "file.pdf";
  http_download(service.url("/moved"), dest, 2000);
  EXPECT_EQ("file body", read_file(dest));
  // Two ways to fail: a complete body with status 404, and a transfer cut off by the time-out.
  for (const std::string path : {"/missing", "/slow"}) {
    SCOPED_TRACE(path);
    // The path length gives separate names, "other8" for /missing and "other5" for /slow.
    const fs::path other = base() / ("other" + std::to_string(path.size()));
    EXPECT_ANY_THROW(http_download(service.url(path), other, 500));
    EXPECT_FALSE(fs::exists(other));
  }
  EXPECT_THROW(http_download("file:///etc/hostname", base() / "local", 500), HttpError);
  // Looks for temporary files that the failed downloads above should have removed.
  for (const auto& entry : fs::directory_iterator(base()))
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".part")) << entry.path();
}

}  // namespace
}  // namespace tintora
