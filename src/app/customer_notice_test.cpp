/*
 * Checks the customer notice from its content to its delivery, on a real migrated database. The
 * first test calls customer_notice for jobs of different sources, statuses and settings; the
 * second runs the lifecycle's callback with fake bridges and reads the log; the third posts to a
 * local HTTP server in the bridge's place. The shop's name, currency and notice setting live in
 * the database, so a test that changes them affects what follows within it.
 */
#include "app/customer_notice.h"

#include <gtest/gtest.h>

#include "cloud/http_client.h"
#include "core/job_manager.h"
#include "core/shop_settings.h"
#include "core/whatsapp_bridge.h"
#include "database/models.h"
#include "platform/mutex.h"
#include "test_support.h"
#include "web/loopback_test_server.h"

namespace tintora {
namespace {

using nlohmann::json;

// Each test starts with a shop named "Print Hub", INR as its currency and customer notices
// switched on, so that a WhatsApp job at its end gets a notice by default.
class CustomerNotice : public test_support::MigratedInstall {
 protected:
  void SetUp() override {
    // The base fixture prepares the database that the settings below are stored in.
    MigratedInstall::SetUp();
    store_shop_profile("Print Hub");
    store_currency("INR");
    store_notify_customers(true);
  }
  static std::string make_job(JobSource source, const std::string& status, double cost = 12.5) {
    NewJob job;
    job.customer_name = "WhatsApp +4479001";
    job.source = source;
    job.cost = cost;
    job.customer_phone = "4479001";
    const std::string id = create_job(job);
    // The status is written straight to the row, so a job can be given any status without passing
    // through the lifecycle's steps.
    execute_query("UPDATE jobs SET status = ? WHERE job_id = ?", {status, id}, true);
    return id;
  }
};

// Only a WhatsApp job that has just ended, with the setting on, gets a notice; its total is the job's cost
// in the shop's currency as the pages write it.
TEST_F(CustomerNotice, WhoIsToldAndWithWhat) {
  // stored is the status in the database and told is the one passed to customer_notice; a notice
  // needs them to agree. Rows that leave out the last members expect no notice.
  struct Case {
    const char* name;
    JobSource source;
    std::string stored;
    JobStatus told;
    std::string currency = "INR";
    double cost = 12.5;
    bool on = true;
    std::optional<json> want = std::nullopt;  // the order_id is added
  };
  // The order_id is missing here because each job's id is known only once the loop has created it.
  const json ready = {{"outcome", "completed"}, {"shop", "Print Hub"}, {"total", "INR 12.5"}};
  const json failed = {{"outcome", "failed"}};
  const Case cases[] = {
      {"completed", JobSource::whatsapp, "COMPLETED", JobStatus::completed, "INR", 12.5, true, ready},
      {"a sign", JobSource::whatsapp, "COMPLETED", JobStatus::completed, "\u20B9", 7, true,
       json{{"outcome", "completed"}, {"shop", "Print Hub"}, {"total", "\u20B97"}}},
      {"no currency, not priced", JobSource::whatsapp, "COMPLETED", JobStatus::completed, "", 0, true,
       json{{"outcome", "completed"}, {"shop", "Print Hub"}, {"total", "0"}}},
      {"failed", JobSource::whatsapp, "FAILED", JobStatus::failed, "INR", 12.5, true, failed},
      {"rejected", JobSource::whatsapp, "REJECTED", JobStatus::rejected, "INR", 12.5, true, failed},
      {"setting off", JobSource::whatsapp, "COMPLETED", JobStatus::completed, "INR", 12.5, false},
      {"walk-in", JobSource::local, "COMPLETED", JobStatus::completed},
      {"app", JobSource::app, "FAILED", JobStatus::failed},
      {"cloud", JobSource::cloud, "REJECTED", JobStatus::rejected},
      // A restart's verdict on a job that was no longer printing: it did not fail.
      {"status moved on", JobSource::whatsapp, "QUEUED", JobStatus::failed},
      {"not an end", JobSource::whatsapp, "PRINTING", JobStatus::printing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings are stored again for each row, so the row that switches notices off does not
    // silence the ones after it.
    store_currency(c.currency);
    store_notify_customers(c.on);
    const std::string id = make_job(c.source, c.stored, c.cost);
    std::optional<json> want = c.want;
    if (want) (*want)["order_id"] = id;
    // Compares the whole notice, so an extra key fails too, such as a total on a failed job.
    EXPECT_EQ(want, customer_notice(id, c.told));
  }
  EXPECT_EQ(std::nullopt, customer_notice("0badcafe", JobStatus::completed));  // no such job
}

// The bridge is asked once per notice; what became of it is logged, and no failure of the bridge reaches
// the transition.
TEST_F(CustomerNotice, TheBridgeIsAskedOnceAndItsAnswerIsLogged) {
  struct Case {
    const char* name;
    // Stands for the bridge's behaviour: it returns an answer or throws what a failed post would
    // throw.
    std::function<json()> bridge;
    std::string level, line;  // "{id}" stands for the job
  };
  // The two HttpErrors differ in their flag: true means no connection and gives fixed words, false
  // passes the error's own text on. The "garbage" row throws a parse error instead, which tell
  // does not catch, so it tests the outer handler. Its expected line stops before the JSON
  // library's own message. The refusal's reason appears in quotes because it is logged as dumped
  // JSON.
  const Case cases[] = {
      {"sent",
       [] {
         return json{{"sent", true}};
       },
       "INFO", "The WhatsApp customer of job {id} was told: ready to collect"},
      {"refused",
       [] {
         return json{{"sent", false}, {"reason", "WhatsApp is not linked now"}};
       },
       "INFO", "The WhatsApp customer of job {id} was not told: \"WhatsApp is not linked now\""},
      {"bridge not running", []() -> json { throw HttpError("Couldn't connect to server", true); }, "WARNING",
       "The WhatsApp customer of job {id} was not told, the notice is dropped: the WhatsApp bridge is not "
       "running"},
      {"no answer", []() -> json { throw HttpError("Timeout was reached", false); }, "WARNING",
       "The WhatsApp customer of job {id} was not told, the notice is dropped: Timeout was reached"},
      {"garbage", []() -> json { return json::parse("<html>"); }, "WARNING",
       "The WhatsApp customer of job {id} was not told, the notice is dropped: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = make_job(JobSource::whatsapp, "COMPLETED");
    std::vector<json> asked;
    // Records the notice before it answers or throws, so the count is right for the failing
    // bridges too.
    const TellCustomer tell = whatsapp_customer_notices([&](const json& notice) {
      asked.push_back(notice);
      return c.bridge();
    });
    // Started after the job is created, so that only lines written by the notice are counted.
    test_support::LogCapture logs;
    EXPECT_NO_THROW(tell(id, JobStatus::completed));
    // One call even when the bridge fails shows that the notice is not tried again.
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ(id, asked[0]["order_id"]);
    std::string line = c.line;
    line.replace(line.find("{id}"), 4, id);
    const auto lines = logs.lines();
    ASSERT_EQ(1u, lines.size());
    // Only the start of the line is compared, which lets the "garbage" row leave the parser's text
    // open.
    EXPECT_EQ(0u, lines[0].rfind(c.level + " app.customer_notice " + line, 0)) << lines[0];
  }
  // Nothing to tell: the bridge is not asked at all.
  store_notify_customers(false);
  int asked = 0;
  // The callback is made and called in one expression; the job is a completed WhatsApp job, so
  // only the switched-off setting can keep the bridge from being asked.
  whatsapp_customer_notices([&](const json&) {
    ++asked;
    return json{{"sent", true}};
  })(make_job(JobSource::whatsapp, "COMPLETED"), JobStatus::completed);
  EXPECT_EQ(0, asked);
}

// The notice goes to the bridge's own endpoint, with the secret the bridge answers, as JSON.
TEST_F(CustomerNotice, ThePostCarriesTheBridgesSecret) {
  // The handler runs on another thread, as the test's own thread waits inside post_bridge_notice,
  // so seen is guarded.
  Mutex mutex;
  std::vector<std::string> seen;
  test_support::LoopbackServer bridge({{"/notify-customer", {"POST"}, [&](Request& req) {
                                          MutexLock lock(mutex);
                                          // Both headers and the body are joined into one string,
                                          // so a single comparison covers them and also shows that
                                          // just one request came.
                                          seen.push_back(req.header("Authorization").value_or("") + "|" +
                                                         req.header("Content-Type").value_or("") + "|" +
                                                         req.body);
                                          Response r = text_response(R"({"sent": true})");
                                          r.content_type = "application/json";
                                          return r;
                                        }}});
  // Points the bridge's address at the local server, whose port is known only once it has started.
  store_setting("whatsapp_bridge_port", std::to_string(bridge.port()));
  const json notice = {{"order_id", "ab12cd34"}, {"outcome", "failed"}};
  EXPECT_EQ(json({{"sent", true}}), post_bridge_notice(notice));
  // Locked only after the post has returned. Held during the post, it would block the handler and
  // the request would run into its timeout.
  MutexLock lock(mutex);
  // bridge_authorization gives a whole header line, so the 15 characters of "Authorization: " are
  // cut off to leave the value the server sees.
  EXPECT_EQ(std::vector<std::string>{bridge_authorization().substr(std::string("Authorization: ").size()) +
                                     "|application/json|" + notice.dump()},
            seen);
}

}  // namespace
}  // namespace tintora
