// The admin console's test fixture: a temporary installation with a real database, the admin routes on an
// application with the readiness gate, fakes for printers, queue and cloud posts, and signed-in requests.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/admin_session.h"
#include "app/readiness_gate.h"
#include "app/routes_admin.h"
#include "app/throttle.h"
#include "core/job_manager.h"
#include "core/lifecycle.h"
#include "core/queue_manager.h"
#include "database/db.h"
#include "database/migrate.h"
#include "database/models.h"
#include "test_support.h"
#include "web/web_app.h"

namespace tintora::test_support {

inline constexpr const char* TEST_SECRET = "admin-test-secret";
inline constexpr int TEST_ITERATIONS = 2;  // setup and login stay fast; the format is the same

/// What the console asked of the outside world, and switches that make it fail.
struct FakeOutside {
  std::vector<std::string> printers = {"Front_Desk", "Colour_Laser"};
  std::vector<std::pair<std::string, std::string>> posts;  // (job_id, status)
  bool queue_fails = false;
  std::string also_fail_queries;  // set as a query fault when the queue add fails
  bool post_throws = false;
  std::set<std::string> waiting;  // the jobs waiting for the print system
  int printer_lists = 0;
  int printer_changes = 0;
  std::optional<PrinterList> printer_list;  ///< when set, the answer instead of a fresh list of printers
  std::map<std::string, std::vector<std::string>> printer_problems;  ///< what the follower last saw
  struct Printed {
    std::string printer, title, pdf;  // pdf: the file's bytes when it was handed over
  };
  std::vector<Printed> printed;
  std::string print_refusal;  ///< when set, a hand-off throws it as the print system's words
};

class AdminFixture : public TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    create_tables();
    run_pending_migrations(SHIPPED_MIGRATIONS);
    clear_queue();
    lookup_throttle.clear();
    login_throttle.clear();
    app_ = std::make_unique<WebApp>(SOURCE_RESOURCES, TEST_SECRET);
    const WebApp* web = app_.get();
    // Pages are rendered from the real templates, so a template fault fails the test, and recorded.
    const RenderPage pages = [this, web](const std::string& name, const nlohmann::json& data) {
      rendered_.push_back({name, data});
      return web->render_page(name, data);
    };
    app_->before_request(check_system_ready);
    app_->add_routes(admin_routes(pages, fake_deps()));
    app_->add_routes({{"/", {"GET"}, [](Request&) { return text_response("customer page"); }}});
  }
  void TearDown() override {
    set_query_fault("");
    clear_queue();
    TempInstall::TearDown();
  }

  AdminDeps fake_deps() {
    AdminDeps deps;
    deps.printers = [this] {
      ++outside_.printer_lists;
      return outside_.printer_list ? *outside_.printer_list
                                   : PrinterList{outside_.printers, std::chrono::system_clock::now(), {}};
    };
    deps.printers_changed = [this] { ++outside_.printer_changes; };
    LifecycleDeps steps;
    steps.push = [this](const std::string& id) {
      if (outside_.queue_fails) {
        if (!outside_.also_fail_queries.empty()) set_query_fault(outside_.also_fail_queries);
        throw std::runtime_error("queue is broken");
      }
      return queue_.add_to_queue(id);
    };
    steps.post_status = [this](const std::string& id, const std::string& status) {
      outside_.posts.push_back({id, status});
      if (outside_.post_throws) throw std::runtime_error("cloud unreachable");
    };
    lifecycle_ = std::make_unique<Lifecycle>(std::move(steps));
    deps.lifecycle = [this](const std::string&) -> Lifecycle& { return *lifecycle_; };
    deps.printer_problems = [this] { return outside_.printer_problems; };
    deps.waiting_jobs = [this] { return outside_.waiting; };
    deps.print_file = [this](const std::string& pdf, const std::string& printer, const std::string& title) {
      if (!outside_.print_refusal.empty()) throw std::runtime_error(outside_.print_refusal);
      outside_.printed.push_back({printer, title, read_file(pdf)});
    };
    deps.password_iterations = TEST_ITERATIONS;
    return deps;
  }

  void clear_queue() {
    for (const std::string& id : queue_.get_queue_snapshot()) queue_.remove(id);
  }

  /// A fresh session of the owner, sent as the console's own pages send it (the browser vouches for the
  /// origin).
  static Fields signed_in(Fields headers = {}) {
    headers.push_back({"Cookie", admin_cookie_header(TEST_SECRET)});
    headers.push_back({"Sec-Fetch-Site", "same-origin"});
    return headers;
  }
  Response send(Request req) { return app_->handle(req); }
  Response get(const std::string& target, Fields headers = {}) {
    return send(make_request("GET", target, std::move(headers)));
  }
  Response post_form(const std::string& target, const Fields& fields, Fields headers = {}) {
    return send(form_request("POST", target, fields, std::move(headers)));
  }

  /// What setup stores, without going through it.
  static void configure(const std::string& printer = "Front_Desk") {
    execute_query("DELETE FROM shop_profile", {}, true);
    execute_query("INSERT INTO shop_profile (shop_id) VALUES ('shop-1')", {}, true);
    set_setting("selected_printer", printer);
  }

  static std::string make_job(std::vector<std::string> files = {}, const std::string& name = "Ann") {
    NewJob job;
    job.customer_name = name;
    job.source = JobSource::local;
    job.file_paths = std::move(files);
    return create_job(job);
  }
  static std::string status_of(const std::string& id) {
    return test_support::job_row(id)->text("status").value_or("");
  }
  static void set_status(const std::string& id, const std::string& status) {
    execute_query("UPDATE jobs SET status = ? WHERE job_id = ?", {status, id}, true);
  }
  static std::int64_t count(const std::string& table) {
    return *execute_query("SELECT COUNT(*) AS n FROM " + table)[0].integer("n");
  }

  /// A PDF of `pages` pages in the installation's uploads folder; returns its path.
  std::string write_pdf(const std::string& name, int pages) {
    const auto dir = uploads_dir();
    std::filesystem::create_directories(dir);
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary) << text_pdf(pages);
    return path.string();
  }

  /// The data of the last page rendered under that template name.
  nlohmann::json last_page(const std::string& name) const {
    for (auto it = rendered_.rbegin(); it != rendered_.rend(); ++it)
      if (it->first == name) return it->second;
    ADD_FAILURE() << "no page " << name << " was rendered";
    return nullptr;
  }

  FakeOutside outside_;
  QueueManager queue_;                    ///< the console's print room's queue
  std::unique_ptr<Lifecycle> lifecycle_;  ///< the room's, with the fake queue push and cloud post
  std::vector<std::pair<std::string, nlohmann::json>> rendered_;
  std::unique_ptr<WebApp> app_;
};

}  // namespace tintora::test_support
