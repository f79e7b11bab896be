// Approve, reject, the job's view and edit-and-approve.
#include <algorithm>
#include <filesystem>

#include "app/admin_handlers.h"
#include "app/admin_test_support.h"
#include "core/pdf_test_fixtures.h"

namespace tintora {
namespace {

using nlohmann::json;

// Drives the owner's job routes with signed-in requests through the fixture, then reads back what
// each request left behind: the job's database row, the print queue, the statuses posted to the
// cloud and the captured log lines. Approving writes the status, then adds to the queue, then
// posts, and the failure tests break one of these steps to show how far the request got. Faults
// and starting statuses must be set before the request they concern. A log capture is opened after
// the setup whose lines would disturb an exact comparison.
class AdminJobs : public test_support::AdminFixture {
 protected:
  // Tests compare this snapshot with a whole vector, so the order of the jobs counts and a job
  // queued twice would show up as an extra entry.
  std::vector<std::string> queue() { return queue_.get_queue_snapshot(); }
  // A complete edit that the update route accepts. Tests change or erase one key of it, so that a
  // refusal can be traced to that key. Its 3 copies differ from the 1 of a new job, which shows
  // whether an edit was stored. The page map goes from a file's index, as text, to page numbers
  // counted from 0.
  static json settings() {
    return {{"copies", 3},           {"duplex", "DOUBLE"}, {"pages_per_sheet", 2},
            {"color_mode", "COLOR"}, {"cost", 60.0},       {"selected_pages_map", {{"0", {0, 1}}}}};
  }
  // Takes the body as raw text rather than as JSON, so a test can send broken or empty input while
  // the header still declares JSON.
  Response update(const std::string& id, const std::string& body) {
    return send(make_request("POST", "/admin/update_and_approve/" + id,
                             signed_in({{"Content-Type", "application/json"}}), body));
  }
  // The messages of one logger at one level, in order.
  static std::vector<std::string> lines(const test_support::LogCapture& logs, const std::string& prefix) {
    std::vector<std::string> out;
    // A captured line reads level, logger, message. rfind with position 0 matches at the start of
    // the line only, so with the prefix "INFO root " the line "INFO root Rejecting job: x" yields
    // "Rejecting job: x". The prefix needs its closing space, or the message would keep it.
    for (const std::string& l : logs.lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    return out;
  }
};

TEST_F(AdminJobs, ApproveQueuesPostsAndLogsEachStep) {
  const std::string id = make_job();
  test_support::LogCapture logs;
  const Response r =
      get("/admin/approve/" + id, signed_in({{"User-Agent", "Counter PC"}, {"Host", "shop:5001"}}));
  EXPECT_EQ(302, r.status);
  EXPECT_EQ("/admin/dashboard", r.header("Location"));
  EXPECT_EQ("QUEUED", status_of(id));
  EXPECT_EQ(std::vector<std::string>{id}, queue());
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{id, "QUEUED"}}), outside_.posts);
  // The URL line is built from the Host header sent above and the agent line from User-Agent. The
  // sequence also fixes the order of the work: database first, then queue, then cloud.
  const std::vector<std::string> want = {
      "=== APPROVE JOB START: " + id + " ===",
      "Request method: GET",
      "Request URL: http://shop:5001/admin/approve/" + id,
      "User agent: Counter PC",
      "\u2713 Imports successful",
      "Updating job " + id + " status in database...",
      "\u2713 Job " + id + " status updated to QUEUED in database",
      "Adding job " + id + " to print queue...",
      "\u2713 Job " + id + " added to print queue",
      "Updating cloud status for job " + id + "...",
      "\u2713 Job " + id + " cloud status updated",
      "\u2713 Job " + id + " approved successfully",
      "=== APPROVE JOB END: " + id + " ===",
  };
  // The queue logs lines of its own between these; the route's own lines are the root's INFO lines here.
  std::vector<std::string> mine;
  // Filtering keeps the captured order and repeats, so the comparison below fails on a wanted line
  // that is missing, doubled or out of place. Other root lines are dropped and go unnoticed.
  for (const std::string& l : lines(logs, "INFO root "))
    if (std::find(want.begin(), want.end(), l) != want.end()) mine.push_back(l);
  EXPECT_EQ(want, mine);
}

TEST_F(AdminJobs, ApproveWorksOnAnyStatusAndOnUnknownIdentifiers) {
  const std::string done = make_job();
  set_status(done, "COMPLETED");
  test_support::LogCapture logs;
  EXPECT_EQ(302, get("/admin/approve/" + done, signed_in()).status);
  EXPECT_EQ("QUEUED", status_of(done));
  const auto infos = lines(logs, "INFO root ");
  // This request carries no User-Agent header, so the log shows the fallback word instead.
  EXPECT_NE(infos.end(), std::find(infos.begin(), infos.end(), "User agent: Unknown"));

  // An identifier without a job row is not turned away: it still gets the redirect, a place in the
  // queue behind the first job and a cloud post.
  EXPECT_EQ(302, get("/admin/approve/nope", signed_in()).status);
  EXPECT_EQ((std::vector<std::string>{done, "nope"}), queue());
  EXPECT_EQ((std::pair<std::string, std::string>{"nope", "QUEUED"}), outside_.posts.back());
}

// Issue 22: a printing job approved again was set "QUEUED" and, once its printer had printed it, stayed so
// for good with no place in the queue.
TEST_F(AdminJobs, ApproveRefusesAPrintingJobAndAddsAQueuedOneOnce) {
  const std::string printing = make_job(), queued = make_job();
  set_status(printing, "PRINTING");
  // Puts the second job in the queue ahead of its approval, so that the approval further down
  // meets an entry that is already there.
  queue_.add_to_queue(queued);
  const std::string why =
      "Job " + printing +
      " is printing: it cannot be approved until the printer has finished with it (then approve it to print "
      "it again)";
  struct Case {
    Fields headers;
    std::string body;
  };
  // The same refusal in two forms: a plain request gets the bare sentence, while one with the
  // script header gets JSON carrying that sentence under "message".
  const Case cases[] = {
      {signed_in(), why},
      {signed_in({{"X-Requested-With", "XMLHttpRequest"}}),
       json({{"error", "Job is printing"}, {"job_id", printing}, {"message", why}}).dump()},
  };
  for (const Case& c : cases) {
    const Response r = get("/admin/approve/" + printing, c.headers);
    EXPECT_EQ(409, r.status);
    EXPECT_EQ(c.body, r.body_text());
  }
  // The body is a valid edit, so the 409 comes from the job's status alone. This route puts the
  // sentence under "error", unlike the approve route's JSON.
  const Response r = update(printing, settings().dump());
  EXPECT_EQ(409, r.status);
  EXPECT_EQ(json({{"error", why}}), json::parse(r.body_text()));
  EXPECT_EQ(1, test_support::job_row(printing)->integer("copies"));  // the refused edit stored nothing
  EXPECT_EQ("PRINTING", status_of(printing));
  EXPECT_TRUE(outside_.posts.empty());

  test_support::LogCapture logs;
  EXPECT_EQ(302, get("/admin/approve/" + queued, signed_in()).status);
  // A second add leaves one entry and gives a warning, not an error: the owner is still redirected
  // and the job ends up QUEUED.
  EXPECT_EQ(std::vector<std::string>{queued}, queue());
  EXPECT_EQ(std::vector<std::string>{"Job " + queued + " already in queue"}, lines(logs, "WARNING root "));
  EXPECT_EQ("QUEUED", status_of(queued));
}

// Without the dashboard's script the links reach the question page: it names the job and what will happen,
// links the action and changes nothing itself; what needs no question goes on.
TEST_F(AdminJobs, TheQuestionPageAsksBeforeRejectingOrPrintingAgain) {
  const std::string pending = make_job(), done = make_job();
  set_status(pending, "PENDING_APPROVAL");
  set_status(done, "COMPLETED");
  struct Case {
    std::string job, action;
    int status;
    std::string location;  // of a 302
    std::string text;      // on the page of a 200
  };
  // Whether a question is asked depends on the action and the status together. Rejecting asks for
  // both jobs, while approving asks for the completed job and goes straight on for the one waiting
  // for approval. An action the page does not know leads to the dashboard, and an unknown job
  // gives 404.
  const Case cases[] = {
      {pending, "reject", 200, "", "Reject job " + pending + "?"},
      {done, "reject", 200, "", "href=\"/admin/reject/" + done + "\""},
      {done, "approve", 200, "", "Print job " + done + " again?"},
      {done, "approve", 200, "", "href=\"/admin/approve/" + done + "\">Print again</a>"},
      {pending, "approve", 302, "/admin/approve/" + pending, ""},
      {pending, "delete", 302, "/admin/dashboard", ""},
      {"nope", "reject", 404, "", "Job not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job + " " + c.action);
    const Response r = get("/admin/confirm/" + c.job + "?action=" + c.action, signed_in());
    EXPECT_EQ(c.status, r.status);
    if (c.status == 302) {
      // The header may be absent, so an empty text stands in and the comparison fails with a
      // readable message.
      EXPECT_EQ(c.location, r.header("Location").value_or(""));
    } else {
      EXPECT_NE(std::string::npos, r.body_text().find(c.text)) << r.body_text();
    }
  }
  // Checked after the whole loop, so these lines cover every question and redirect above:
  // following a redirect is left to the browser, and the confirm route itself writes nothing.
  EXPECT_EQ("PENDING_APPROVAL", status_of(pending));
  EXPECT_EQ("COMPLETED", status_of(done));
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(302, get("/admin/confirm/" + done + "?action=reject").status);  // to the sign-in
}

// The cleanup deleted the documents of a finished job: printing it again or here says so and changes nothing.
TEST_F(AdminJobs, PrintingAJobWhoseDocumentsWereRemovedSaysSo) {
  const std::string id = make_job({write_pdf("a.pdf", 1)});
  set_status(id, "COMPLETED");
  // Only the flag is set and the PDF written above is not deleted by the test, so the refusals
  // below rest on file_deleted and not on a file that cannot be found.
  execute_query("UPDATE jobs SET file_deleted = 1 WHERE job_id = ?", {id}, true);
  const std::string why = DOCUMENTS_REMOVED_MESSAGE;
  Response r = get("/admin/approve/" + id, signed_in());
  EXPECT_EQ(410, r.status);
  EXPECT_EQ(why, r.body_text());
  r = get("/admin/approve/" + id, signed_in({{"X-Requested-With", "XMLHttpRequest"}}));
  EXPECT_EQ(410, r.status);
  EXPECT_EQ(why, nlohmann::json::parse(r.body_text())["message"]);
  r = get("/admin/manual_print/" + id, signed_in());
  EXPECT_EQ(410, r.status);
  EXPECT_NE(std::string::npos, r.body_text().find("removed for privacy")) << r.body_text();
  EXPECT_EQ("COMPLETED", status_of(id));
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(outside_.posts.empty());
  // Manual printing has to refuse before it builds its output, so no final PDF may appear for this
  // job.
  EXPECT_FALSE(std::filesystem::exists(output_dir() / (id + "_final.pdf")));
}

TEST_F(AdminJobs, ApproveWhoseQueueAddFailsIsLeftPending) {
  const std::string id = make_job();
  outside_.queue_fails = true;
  test_support::LogCapture logs;
  const Response r = get("/admin/approve/" + id, signed_in());
  EXPECT_EQ(500, r.status);
  EXPECT_EQ(json({{"error", "Failed to approve job"},
                  {"job_id", id},
                  {"message", "queue is broken"},
                  {"type", "std::runtime_error"}}),
            json::parse(r.body_text()));
  // The revert writes the fixed status PENDING. It does not restore the PENDING_APPROVAL that a
  // new job starts with.
  EXPECT_EQ("PENDING", status_of(id));
  EXPECT_TRUE(queue().empty());
  // The cloud post comes after the queue add, so a failed add means the cloud never hears of an
  // approval.
  EXPECT_TRUE(outside_.posts.empty());
  const auto errors = lines(logs, "ERROR root ");
  // ASSERT ends the test here on a wrong count, because the lines below index up to errors[6] and
  // reading past the end of a vector is undefined.
  ASSERT_EQ(7u, errors.size());
  EXPECT_EQ("\u2717 Failed to add job " + id + " to print queue: queue is broken", errors[0]);
  EXPECT_EQ("=== APPROVE JOB CRITICAL ERROR: " + id + " ===", errors[1]);
  EXPECT_EQ("Exception type: std::runtime_error", errors[2]);
  EXPECT_EQ("Exception details: queue is broken", errors[3]);
  EXPECT_EQ("Full traceback:", errors[4]);
  EXPECT_NE(std::string::npos, errors[5].find("queue is broken"));  // the trace ends with the error
  EXPECT_EQ("=== END CRITICAL ERROR: " + id + " ===", errors[6]);
  // The revert that worked is logged at INFO, so it is looked for apart from the seven error
  // lines.
  const auto infos = lines(logs, "INFO root ");
  EXPECT_NE(infos.end(),
            std::find(infos.begin(), infos.end(), "\u2713 Reverted job " + id + " status to PENDING"));
}

TEST_F(AdminJobs, ApproveReportsTheQueueErrorWhenTheRevertFailsToo) {
  const std::string id = make_job();
  outside_.queue_fails = true;
  // This fault has to begin after the approval's own status write. If it were active from the
  // start, that first UPDATE would fail and the queue would not be reached. Here the first write
  // succeeds and the one that should undo it fails.
  outside_.also_fail_queries = "UPDATE jobs";
  test_support::LogCapture logs;
  const Response r = get("/admin/approve/" + id, signed_in());
  EXPECT_EQ(500, r.status);
  // The answer keeps the first error, from the queue. The revert's own error, "injected failure",
  // appears only in the log.
  EXPECT_EQ("queue is broken", json::parse(r.body_text())["message"]);
  set_query_fault("");
  EXPECT_EQ("QUEUED", status_of(id));  // nothing undid the first write
  const auto errors = lines(logs, "ERROR root ");
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ("\u2717 Failed to revert job " + id + " status: injected failure", errors[1]);
}

TEST_F(AdminJobs, ApproveWhoseStatusWriteFailsAnswersWithTheDatabaseError) {
  const std::string id = make_job();
  // The fault names the beginning of the status statement, so approval stops at its first step.
  // That is why the queue and the posts are both still empty below.
  set_query_fault("UPDATE jobs SET status");
  test_support::LogCapture logs;
  const Response r = get("/admin/approve/" + id, signed_in());
  EXPECT_EQ(500, r.status);
  EXPECT_EQ(json({{"error", "Failed to approve job"},
                  {"job_id", id},
                  {"message", "injected failure"},
                  {"type", "tintora::DatabaseError"}}),
            json::parse(r.body_text()));
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(outside_.posts.empty());
  // at(0) throws when nothing was logged, which fails the test cleanly where operator[] would be
  // undefined.
  EXPECT_EQ("\u2717 Failed to update job " + id + " status in database: injected failure",
            lines(logs, "ERROR root ").at(0));
}

TEST_F(AdminJobs, ARaisingStatusPostOnlyWarns) {
  const std::string id = make_job();
  outside_.post_throws = true;
  test_support::LogCapture logs;
  EXPECT_EQ(302, get("/admin/approve/" + id, signed_in()).status);
  EXPECT_EQ(302, get("/admin/reject/" + id, signed_in()).status);
  // One capture spans both requests, so the approval's warning comes first. The two routes word it
  // differently: approving puts a warning sign in front and rejecting does not. The success lines
  // are therefore looked up below in both wordings.
  EXPECT_EQ((std::vector<std::string>{
                "\u26a0\ufe0f  Failed to update cloud status for job " + id + ": cloud unreachable",
                "Failed to update cloud status for job " + id + ": cloud unreachable",
            }),
            lines(logs, "WARNING root "));
  const auto infos = lines(logs, "INFO root ");
  EXPECT_EQ(infos.end(), std::find(infos.begin(), infos.end(), "\u2713 Job " + id + " cloud status updated"));
  EXPECT_EQ(infos.end(), std::find(infos.begin(), infos.end(), "Job " + id + " cloud status updated"));
  EXPECT_EQ("REJECTED", status_of(id));
}

TEST_F(AdminJobs, RejectLeavesTheQueueAlone) {
  const std::string id = make_job();
  // Queued before the capture opens, so lines logged by this add stay out of the exact list of
  // INFO lines compared at the end.
  queue_.add_to_queue(id);
  test_support::LogCapture logs;
  const Response r = get("/admin/reject/" + id, signed_in());
  EXPECT_EQ(302, r.status);
  EXPECT_EQ("/admin/dashboard", r.header("Location"));
  EXPECT_EQ("REJECTED", status_of(id));
  // Rejecting changes the status and tells the cloud, but the entry stays in the queue.
  EXPECT_EQ(std::vector<std::string>{id}, queue());
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{id, "REJECTED"}}), outside_.posts);
  EXPECT_EQ((std::vector<std::string>{
                "Rejecting job: " + id, "Job " + id + " status updated to REJECTED in database",
                "Job " + id + " cloud status updated", "Job " + id + " rejected successfully"}),
            lines(logs, "INFO root "));
}

TEST_F(AdminJobs, RejectFailureAnswersWithoutAType) {
  const std::string id = make_job();
  set_query_fault("UPDATE jobs SET status");
  test_support::LogCapture logs;
  const Response r = get("/admin/reject/" + id, signed_in());
  EXPECT_EQ(500, r.status);
  // Comparing the whole object proves that no "type" key is present, unlike the answer to a failed
  // approval. The exception's type is found in the log lines below instead.
  EXPECT_EQ(json({{"error", "Failed to reject job"}, {"job_id", id}, {"message", "injected failure"}}),
            json::parse(r.body_text()));
  EXPECT_TRUE(outside_.posts.empty());
  EXPECT_EQ((std::vector<std::string>{
                "Failed to update job " + id + " status in database: injected failure",
                "Critical error rejecting job " + id + ": injected failure",
                "Exception type: tintora::DatabaseError",
                "Exception details: injected failure",
            }),
            lines(logs, "ERROR root "));
}

TEST_F(AdminJobs, FilesExistNeedsEveryListedFile) {
  const std::string a = write_pdf("a.pdf", 1);
  const std::string missing = (uploads_dir() / "gone.pdf").string();
  struct Case {
    std::optional<std::string> text;
    bool want;
  };
  // An empty list counts as false, although no listed file is missing. Text that does not parse,
  // an object and a list holding a number are false as well, with no exception. A path listed
  // twice is fine, and one missing path among several makes the result false.
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"[]", false},
      {"not json", false},
      {"{}", false},
      {"[1]", false},
      {json({a}).dump(), true},
      {json({a, a}).dump(), true},
      {json({a, missing}).dump(), false},
      {json({uploads_dir().string()}).dump(), true},  // any existing entry, a folder included
  };
  for (const Case& c : cases) {
    // The row is built by hand with a single column, so no database is involved; a case without
    // text becomes SQL NULL.
    const Row row({"file_paths"}, {c.text ? DbValue(*c.text) : DbValue(nullptr)});
    EXPECT_EQ(c.want, files_exist(job_from_row(row))) << c.text.value_or("null");
  }
}

TEST_F(AdminJobs, ViewShowsTheJobWithPricesAndFlags) {
  EXPECT_EQ(404, get("/admin/view_job/nope", signed_in()).status);
  EXPECT_NE(std::string::npos,
            get("/admin/view_job/nope", signed_in()).body_text().find("<title>Job not found</title>"));

  // The two prices check how numbers reach the page as text: 1.5 stays "1.5" and 8 becomes "8",
  // without added decimals.
  execute_query("INSERT INTO shop_profile (shop_id, bw_price, color_price) VALUES ('s', 1.5, 8)", {}, true);
  const std::string markup = "<img src=x onerror=alert(1)>";
  // One file exists and the other does not, which makes files_exist false while both names are
  // still listed, without their folders.
  const std::string id = make_job({write_pdf("a.pdf", 2), (uploads_dir() / "gone.pdf").string()}, markup);
  const Response r = get("/admin/view_job/" + id, signed_in());
  ASSERT_EQ(200, r.status);
  // This is the data handed to the template, where the flags and prices are checked. The escaping
  // is checked on the finished HTML instead.
  const json page = last_page("admin_view_job.html");
  EXPECT_EQ("1.5", page["bw_price"]);
  EXPECT_EQ("8", page["color_price"]);
  EXPECT_EQ(true, page["is_pending"]);
  EXPECT_EQ(false, page["is_completed"]);
  EXPECT_EQ(false, page["files_exist"]);
  EXPECT_EQ(id, page["job"]["job_id"]);
  EXPECT_EQ(json({"a.pdf", "gone.pdf"}), page["file_names"]);
  // Both halves are needed: the raw tag must be absent, and the next line shows that the text was
  // escaped and not simply left out.
  EXPECT_EQ(std::string::npos, r.body_text().find("<img src=x"));
  EXPECT_NE(std::string::npos, r.body_text().find("&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_NE(std::string::npos, r.body_text().find("id=\"files-missing\""));

  // The reason's element must be missing before the job fails; otherwise finding it afterwards
  // would prove nothing.
  EXPECT_EQ(std::string::npos, r.body_text().find("id=\"failure-reason\""));

  // A failed job says why, its outside words as text.
  fail_job(id, "The printer refused the job (" + markup + ")");
  EXPECT_NE(std::string::npos,
            get("/admin/view_job/" + id, signed_in())
                .body_text()
                .find("<p class=\"warning\" id=\"failure-reason\"><strong>Printing failed:</strong> The "
                      "printer refused the job (&lt;img src=x onerror=alert(1)&gt;)</p>"));

  set_status(id, "COMPLETED");
  get("/admin/view_job/" + id, signed_in());
  EXPECT_EQ(false, last_page("admin_view_job.html")["is_pending"]);
  EXPECT_EQ(true, last_page("admin_view_job.html")["is_completed"]);
}

TEST_F(AdminJobs, UpdateAndApproveStoresQueuesAndPosts) {
  const std::string id = make_job();
  test_support::LogCapture logs;
  const Response r = update(id, settings().dump());
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(json({{"success", true}}), json::parse(r.body_text()));
  const auto job = test_support::job_row(id);
  EXPECT_EQ(3, job->integer("copies"));
  EXPECT_EQ("DOUBLE", job->text("duplex"));
  EXPECT_EQ(2, job->integer("pages_per_sheet"));
  EXPECT_EQ("COLOR", job->text("color_mode"));
  EXPECT_EQ(60.0, job->real("cost"));
  // The column holds JSON as text, so it is parsed before comparing and spacing does not matter.
  EXPECT_EQ(json({{"0", {0, 1}}}), json::parse(*job->text("selected_pages")));
  EXPECT_EQ("QUEUED", status_of(id));
  EXPECT_EQ(std::vector<std::string>{id}, queue());
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{id, "QUEUED"}}), outside_.posts);
  // This route logs under its own logger name, while approve and reject log under root.
  EXPECT_EQ(std::vector<std::string>{"Job " + id + " settings updated and approved"},
            lines(logs, "INFO app.routes_admin "));
}

// The owner's price is trusted, but a page the file does not have is refused all the same.
TEST_F(AdminJobs, UpdateAndApproveRefusesPagesTheFileDoesNotHave) {
  const std::filesystem::path three = paths().data_dir / "uploads" / "u0_three.pdf";
  std::filesystem::create_directories(three.parent_path());
  test_support::write_file(three, test_support::text_pdf(3));
  const std::string id = make_job({three.string()});
  json body = settings();
  // Pages count from 0, so a three-page file has pages 0, 1 and 2, and 3 is the first number
  // outside it. The message counts files from 1, so index "0" appears there as file 1.
  body["selected_pages_map"] = {{"0", {0, 3}}};
  const Response r = update(id, body.dump());
  EXPECT_EQ(400, r.status);
  EXPECT_EQ(json({{"error", "Page 3 is not in file 1, which has 3 pages (counted from 0)"}}),
            json::parse(r.body_text()));
  EXPECT_EQ("PENDING_APPROVAL", status_of(id));
  EXPECT_EQ(1, test_support::job_row(id)->integer("copies"));
  EXPECT_TRUE(queue().empty());
  // The same body with the last real page is accepted, which shows that the page number alone
  // caused the refusal.
  body["selected_pages_map"] = {{"0", {0, 2}}};
  EXPECT_EQ(200, update(id, body.dump()).status);
  EXPECT_EQ(60.0, test_support::job_row(id)->real("cost"));
}

TEST_F(AdminJobs, UpdateAndApproveFailuresAnswerWithTheErrorText) {
  const std::string id = make_job();
  json no_copies = settings();
  no_copies.erase("copies");
  struct Case {
    const char* name;
    std::string body;
    std::string want_error;  // a fragment of the error's text
  };
  const Case cases[] = {
      {"a required key missing", no_copies.dump(), "copies"},
      {"not JSON", "copies=3", "parse error"},
      {"no body", "", "parse error"},
      {"not an object", "[1, 2]", "object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, since exactly one error line is expected per request and
    // earlier lines would add to the list.
    test_support::LogCapture logs;
    const Response r = update(id, c.body);
    if (std::string(c.name) == "a required key missing") {
      EXPECT_EQ(400, r.status);  // a choice the pages never send: the reason, no log
      EXPECT_NE(std::string::npos, r.body_text().find("Copies")) << r.body_text();
      continue;
    }
    EXPECT_EQ(500, r.status);
    const json answer = json::parse(r.body_text());
    // On a const json object, operator[] with a missing key is undefined, so the test must stop
    // here if there is no "error".
    ASSERT_TRUE(answer.contains("error"));
    EXPECT_NE(std::string::npos, answer["error"].get<std::string>().find(c.want_error)) << answer;
    EXPECT_EQ(std::vector<std::string>{"Error updating and approving job " + id + ": " +
                                       answer["error"].get<std::string>()},
              lines(logs, "ERROR app.routes_admin "));
  }
  EXPECT_EQ("PENDING_APPROVAL", status_of(id));
  EXPECT_EQ(1, test_support::job_row(id)->integer("copies"));
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(outside_.posts.empty());
}

// The owner's edit refuses what the pages never send, and a job without a hand-set price costs the shop's
// figure (pages 1 and 2 at 2 per sheet: one side, three copies, colour at 10).
TEST_F(AdminJobs, UpdateAndApproveRefusesBadChoicesAndPricesTheRest) {
  const std::string id = make_job({"/u/listed-pages-only.pdf"});
  // Each entry overrides a single key of the valid settings. Among them are copies just below 1
  // and at 1000, a negative price, and a price sent as text, which is refused even though it reads
  // as a number.
  const json refused[] = {{{"pages_per_sheet", 5}}, {{"copies", 0}},    {{"copies", 1000}},
                          {{"color_mode", "RED"}},  {{"duplex", "NO"}}, {{"cost", -1}},
                          {{"cost", "12"}}};
  for (const json& change : refused) {
    json body = settings();
    body.update(change);
    SCOPED_TRACE(body.dump());
    const Response r = update(id, body.dump());
    EXPECT_EQ(400, r.status);
    EXPECT_TRUE(json::parse(r.body_text()).contains("error"));
  }
  EXPECT_EQ("PENDING_APPROVAL", status_of(id));
  EXPECT_EQ(1, test_support::job_row(id)->integer("copies"));
  struct Case {
    json cost;  ///< null: none sent
    double stored;
  };
  // Without a price the shop's figure is stored: 1 side x 3 copies x 10 = 30. A price that is sent
  // is stored as it stands, and 0 counts as a price, not as a missing one.
  for (const Case& c : {Case{nullptr, 30}, Case{12.5, 12.5}, Case{0, 0}}) {
    // The previous pass left the job QUEUED, so the status is put back and each price is tried
    // from the same starting point.
    set_status(id, "PENDING_APPROVAL");
    json body = settings();
    if (c.cost.is_null())
      body.erase("cost");
    else
      body["cost"] = c.cost;
    EXPECT_EQ(200, update(id, body.dump()).status);
    EXPECT_EQ(c.stored, test_support::job_row(id)->real("cost"));
  }
}

TEST_F(AdminJobs, UpdateAndApproveKeepsWhatWasDoneBeforeAFailure) {
  const std::string id = make_job();
  outside_.queue_fails = true;
  const Response r = update(id, settings().dump());
  EXPECT_EQ(500, r.status);
  EXPECT_EQ(json({{"error", "queue is broken"}}), json::parse(r.body_text()));
  EXPECT_EQ("QUEUED", status_of(id));  // no revert here
  // The settings are written before the queue add, so they outlast its failure. The cloud post
  // would have come after the add and is not sent.
  EXPECT_EQ(3, test_support::job_row(id)->integer("copies"));
  EXPECT_TRUE(outside_.posts.empty());
}

}  // namespace
}  // namespace tintora
