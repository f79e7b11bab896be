// Manual printing: the renderings for the browser and the owner's confirmation.
#include <filesystem>

#include "app/admin_handlers.h"
#include "app/admin_test_support.h"
#include "core/pdf_document.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the manual print routes through the fixture's requests, then checks the page data, the
// files in the output directory, the job row and the log.
class ManualPrint : public test_support::AdminFixture {
 protected:
  // The map goes from a file's index, as text, to its zero-based page numbers. The job's duplex is
  // overwritten too, with "SINGLE" unless the test says otherwise.
  static void set_selection(const std::string& id, const json& map, const std::string& duplex = "SINGLE") {
    execute_query("UPDATE jobs SET selected_pages = ?, duplex = ? WHERE job_id = ?", {map.dump(), duplex, id},
                  true);
  }
  // Counts the pages of the file on disk, so a test sees what was really rendered. For a job of
  // several files the identifier is the job's with "_f" and the file index added.
  static int pages_of(const std::string& rendering_id) {
    return count_pages((output_dir() / (rendering_id + "_final.pdf")).string());
  }
  Response complete(const std::string& id) {
    return send(make_request("POST", "/admin/manual_print_complete/" + id, signed_in()));
  }
};

// A single file takes the whole-job path, so its document carries the bare job identifier without
// an "_f0".
TEST_F(ManualPrint, OneFileIsOneRenderingUnderTheJobIdentifier) {
  const std::string file = write_pdf("0c6d2c1e-5f0e-4e38-9d37-0a1b2c3d4e5f_menu.pdf", 4);
  const std::string id = make_job({file});
  set_selection(id, {{"0", {1, 3}}});
  // Set up before the request, so that the messages compared below are those of this one
  // rendering.
  test_support::LogCapture logs;
  const Response r = get("/admin/manual_print/" + id, signed_in());
  ASSERT_EQ(200, r.status) << r.body_text();
  const json page = last_page("admin_manual_print.html");
  const std::string url = "/data/output/" + id + "_final.pdf";
  EXPECT_EQ(url, page["pdf_url"]);
  // The label is the stored name; the page shows it without the random prefix.
  EXPECT_EQ(
      json(
          {{{"label", "0c6d2c1e-5f0e-4e38-9d37-0a1b2c3d4e5f_menu.pdf"}, {"name", "menu.pdf"}, {"url", url}}}),
      page["pdf_list"]);
  EXPECT_EQ(id, page["job"]["job_id"]);
  // Pages 1 and 3 were chosen out of four, so the document has two.
  EXPECT_EQ(2, pages_of(id));
  EXPECT_EQ(std::vector<std::string>{"Manual print PDF(s) rendered for job " + id + ": ['" + url + "']"},
            logs.messages(LogLevel::INFO));
  EXPECT_NE(std::string::npos, logs.lines().at(0).find(" app.routes_admin "));
  // Rendering changes nothing about the job.
  EXPECT_EQ("PENDING_APPROVAL", status_of(id));
  // Showing the page must neither queue the job for the printer nor send a status notice; both
  // belong to later steps.
  EXPECT_TRUE(queue_.get_queue_snapshot().empty());
  EXPECT_TRUE(outside_.posts.empty());
  EXPECT_NE(std::string::npos, r.body_text().find("src=\"" + url + "\""));
  // What the rendering leaves to the print dialog is spelled out.
  EXPECT_NE(std::string::npos, r.body_text().find("<strong>1 copy</strong>"));
  EXPECT_NE(std::string::npos, r.body_text().find("<strong>single-sided</strong>"));
}

TEST_F(ManualPrint, SeveralFilesAreRenderedOneByOneWithTheirOwnSelection) {
  const std::string id = make_job({write_pdf("a.pdf", 2), write_pdf("b.pdf", 5), write_pdf("c.pdf", 3)});
  // The second file alone has an entry. The others get an empty array from render_for_printing,
  // which stands for the whole file: 2 and 3 pages, against 2 of 5 for the second.
  set_selection(id, {{"1", {0, 4}}});
  test_support::LogCapture logs;
  ASSERT_EQ(200, get("/admin/manual_print/" + id, signed_in()).status);
  const json page = last_page("admin_manual_print.html");
  std::vector<std::string> urls;
  for (int i = 0; i < 3; ++i) urls.push_back("/data/output/" + id + "_f" + std::to_string(i) + "_final.pdf");
  EXPECT_EQ(json({{{"label", "a.pdf"}, {"name", "a.pdf"}, {"url", urls[0]}},
                  {{"label", "b.pdf"}, {"name", "b.pdf"}, {"url", urls[1]}},
                  {{"label", "c.pdf"}, {"name", "c.pdf"}, {"url", urls[2]}}}),
            page["pdf_list"]);
  EXPECT_EQ(urls[0], page["pdf_url"]);
  EXPECT_EQ(2, pages_of(id + "_f0"));
  EXPECT_EQ(2, pages_of(id + "_f1"));
  EXPECT_EQ(3, pages_of(id + "_f2"));
  // With several files there is no combined document, so the name without an index must not
  // appear.
  EXPECT_FALSE(fs::exists(output_dir() / (id + "_final.pdf")));
  EXPECT_EQ(std::vector<std::string>{"Manual print PDF(s) rendered for job " + id + ": ['" + urls[0] +
                                     "', '" + urls[1] + "', '" + urls[2] + "']"},
            logs.messages(LogLevel::INFO));
}

// A file the customer left out is not offered; the others keep their own names.
TEST_F(ManualPrint, ALeftOutFileIsNotRendered) {
  const std::string id = make_job({write_pdf("a.pdf", 2), write_pdf("b.pdf", 5), write_pdf("c.pdf", 3)});
  // False leaves a file out, while a missing entry, as for the third file, prints all of it. The
  // two must not be confused.
  set_selection(id, {{"0", false}, {"1", {0, 4}}});
  ASSERT_EQ(200, get("/admin/manual_print/" + id, signed_in()).status);
  const json page = last_page("admin_manual_print.html");
  const std::string b = "/data/output/" + id + "_f1_final.pdf", c = "/data/output/" + id + "_f2_final.pdf";
  EXPECT_EQ(json({{{"label", "b.pdf"}, {"name", "b.pdf"}, {"url", b}},
                  {{"label", "c.pdf"}, {"name", "c.pdf"}, {"url", c}}}),
            page["pdf_list"]);
  // The first document offered opens the page, here the second file, as the first has none. Its
  // name keeps index 1: left-out files do not shift the numbers of the others.
  EXPECT_EQ(b, page["pdf_url"]);
  EXPECT_FALSE(fs::exists(output_dir() / (id + "_f0_final.pdf")));
  EXPECT_EQ(2, pages_of(id + "_f1"));
  // With nothing left to offer, render_for_printing throws, and the handler turns that into the
  // error page; an empty list would leave no first address for the page.
  set_selection(id, {{"0", false}, {"1", false}, {"2", false}});
  const Response none = get("/admin/manual_print/" + id, signed_in());
  EXPECT_EQ(500, none.status);
  EXPECT_NE(std::string::npos, none.body_text().find("leaves every file out"));
}

// The padding is done per file: 3 chosen pages become 4 with a blank, and 4 stay 4. This way a
// file's last page never shares a sheet with the next file when they are printed one by one.
TEST_F(ManualPrint, DoubleSidedFilesAreEachMadeEven) {
  const std::string id = make_job({write_pdf("a.pdf", 5), write_pdf("b.pdf", 4)});
  set_selection(id, {{"0", {0, 1, 2}}, {"1", {0, 1, 2, 3}}}, "DOUBLE");
  ASSERT_EQ(200, get("/admin/manual_print/" + id, signed_in()).status);
  EXPECT_EQ(4, pages_of(id + "_f0"));
  EXPECT_EQ(4, pages_of(id + "_f1"));
}

// "Print here" prints what the printer would: the job's pages per sheet, sides padded per file.
TEST_F(ManualPrint, PagesPerSheetAreLaidOutAsTheyPrint) {
  const std::string one = make_job({write_pdf("a.pdf", 9)});
  execute_query("UPDATE jobs SET pages_per_sheet = 4, duplex = 'DOUBLE' WHERE job_id = ?", {one}, true);
  ASSERT_EQ(200, get("/admin/manual_print/" + one, signed_in()).status);
  EXPECT_EQ(4, pages_of(one));  // 4 + 4 + 1 pages on 3 sides, and a blank

  const std::string two = make_job({write_pdf("a.pdf", 5), write_pdf("b.pdf", 6)});
  // Each file is laid out alone: 5 pages and 6 pages both fit on one side of six, and the free
  // place on the first is not filled from the second file.
  execute_query("UPDATE jobs SET pages_per_sheet = 6 WHERE job_id = ?", {two}, true);
  ASSERT_EQ(200, get("/admin/manual_print/" + two, signed_in()).status);
  EXPECT_EQ(1, pages_of(two + "_f0"));
  EXPECT_EQ(1, pages_of(two + "_f1"));

  // A value the shop does not offer is the owner's error page, not a document of one page per side.
  const std::string odd = make_job({write_pdf("a.pdf", 2)});
  execute_query("UPDATE jobs SET pages_per_sheet = 3 WHERE job_id = ?", {odd}, true);
  const Response answer = get("/admin/manual_print/" + odd, signed_in());
  EXPECT_EQ(500, answer.status);
  EXPECT_NE(std::string::npos, answer.body_text().find("Invalid pages per sheet value: 3"))
      << answer.body_text();
  EXPECT_FALSE(fs::exists(output_dir() / (odd + "_final.pdf")));
}

// An empty list is readable, so it is no error: it takes the single-document path with the fixed
// label "Document". The job has no file name to show, and the name falls back to that label.
TEST_F(ManualPrint, JobWithoutFilesIsOneDocumentWithoutPages) {
  const std::string id = make_job({});
  ASSERT_EQ(200, get("/admin/manual_print/" + id, signed_in()).status);
  EXPECT_EQ(
      json({{{"label", "Document"}, {"name", "Document"}, {"url", "/data/output/" + id + "_final.pdf"}}}),
      last_page("admin_manual_print.html")["pdf_list"]);
  EXPECT_EQ(0, pages_of(id));
}

TEST_F(ManualPrint, RenderingFailuresAnswerWithTheErrorText) {
  // An unknown job is answered before any rendering starts, so it gives 404 and not the 500 of the
  // cases below.
  EXPECT_EQ(404, get("/admin/manual_print/nope", signed_in()).status);
  EXPECT_NE(std::string::npos,
            get("/admin/manual_print/nope", signed_in()).body_text().find("<title>Job not found</title>"));

  struct Case {
    const char* name;
    // Run after the job is made and before the request, to damage the row in one way.
    std::function<void(const std::string& id)> spoil;
  };
  const Case cases[] = {
      {"file missing on disk", [](const std::string&) {}},
      {"file list null",
       [](const std::string& id) {
         execute_query("UPDATE jobs SET file_paths = NULL WHERE job_id = ?", {id}, true);
       }},
      {"file list not JSON",
       [](const std::string& id) {
         execute_query("UPDATE jobs SET file_paths = 'oops' WHERE job_id = ?", {id}, true);
       }},
      {"selection not a map",
       [this](const std::string& id) {
         // Both files exist in this case, so the selection is the one thing wrong. '[1]' is valid
         // JSON but no object, which stored_selection refuses.
         execute_query("UPDATE jobs SET file_paths = ?, selected_pages = '[1]' WHERE job_id = ?",
                       {json({write_pdf("a.pdf", 1), write_pdf("b.pdf", 1)}).dump(), id}, true);
       }},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, as the checks below are the same for all four.
    SCOPED_TRACE(c.name);
    const std::string id = make_job({(uploads_dir() / "gone.pdf").string()});
    c.spoil(id);
    test_support::LogCapture logs;
    const Response r = get("/admin/manual_print/" + id, signed_in());
    EXPECT_EQ(500, r.status);
    EXPECT_EQ(HTML_TYPE, r.content_type);
    // A page that says what happened, with the detail folded away and the way back.
    const std::string body = r.body_text();
    EXPECT_NE(std::string::npos, body.find("<p>Error rendering PDF: ")) << body;
    EXPECT_NE(std::string::npos, body.find("href=\"/admin/dashboard\"")) << body;
    const auto errors = logs.messages(LogLevel::ERROR);
    ASSERT_EQ(1u, errors.size());
    const std::string prefix = "Error rendering PDF for manual print job " + id + ": ";
    // A search from the end limited to position 0 finds the prefix at the very start or not at
    // all.
    ASSERT_EQ(0u, errors[0].rfind(prefix, 0)) << errors[0];
    EXPECT_FALSE(errors[0].substr(prefix.size()).empty());
    EXPECT_NE(std::string::npos, body.find("<pre class=\"detail\">")) << body;
    // A failed rendering leaves the job waiting, so the owner can still reject it or try again.
    EXPECT_EQ("PENDING_APPROVAL", status_of(id));
  }
}

TEST_F(ManualPrint, CompletionRecordsOneTransactionFromTheRow) {
  const std::string id = make_job();
  execute_query("UPDATE jobs SET cost = 12.5 WHERE job_id = ?", {id}, true);
  // Taken before the confirmation, so the print count is checked as a rise of one.
  const auto prints_before =
      json::parse(get("/admin/api/dashboard_data", signed_in()).body_text())["total_prints"];
  test_support::LogCapture logs;
  const Response r = complete(id);
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(json({{"success", true}}), json::parse(r.body_text()));
  EXPECT_EQ("COMPLETED", status_of(id));
  const auto rows = execute_query("SELECT job_id, amount, payment_mode, created_at FROM transactions");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(id, rows[0].text("job_id"));
  // The amount comes from the cost column set above; the request itself carries no amount.
  EXPECT_EQ(12.5, rows[0].real("amount"));
  EXPECT_EQ("CASH", rows[0].text("payment_mode"));
  EXPECT_TRUE(rows[0].text("created_at"));
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{id, "COMPLETED"}}), outside_.posts);
  EXPECT_EQ(std::vector<std::string>{"Job " + id + " marked as completed (manual print)"},
            logs.messages(LogLevel::INFO));
  const json after = json::parse(get("/admin/api/dashboard_data", signed_in()).body_text());
  EXPECT_EQ(prints_before.get<int>() + 1, after["total_prints"]);
  EXPECT_EQ(12.5, after["total_revenue"]);

  // Every confirmation counts, whatever the status.
  EXPECT_EQ(200, complete(id).status);
  EXPECT_EQ(2, count("transactions"));
}

// The handler does not look the job up before settling it. The answer is a success and the notice
// goes out, but no transaction is recorded without a row to take it from.
TEST_F(ManualPrint, CompletionOfAnUnknownIdentifierSucceedsWithoutEffect) {
  const Response r = complete("nope");
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(json({{"success", true}}), json::parse(r.body_text()));
  EXPECT_EQ(0, count("transactions"));
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"nope", "COMPLETED"}}), outside_.posts);
}

TEST_F(ManualPrint, CompletionFailureKeepsTheStatusAlreadyWritten) {
  const std::string id = make_job();
  // Makes the insert of the transaction fail while the status update before it goes through. The
  // test pins that order: the status is written first and is not taken back.
  set_query_fault("INSERT INTO transactions");
  test_support::LogCapture logs;
  const Response r = complete(id);
  EXPECT_EQ(500, r.status);
  EXPECT_EQ(json({{"error", "injected failure"}}), json::parse(r.body_text()));
  set_query_fault("");
  EXPECT_EQ("COMPLETED", status_of(id));
  EXPECT_EQ(0, count("transactions"));
  EXPECT_EQ(std::vector<std::string>{"Error completing manual print job " + id + ": injected failure"},
            logs.messages(LogLevel::ERROR));
}

}  // namespace
}  // namespace tintora
