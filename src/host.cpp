#include "host.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/customer_notice.h"
#include "app/readiness_gate.h"
#include "app/routes_admin.h"
#include "app/routes_app.h"
#include "app/routes_cloud.h"
#include "app/routes_data.h"
#include "app/routes_job.h"
#include "app/routes_local.h"
#include "app/routes_poster.h"
#include "app/routes_whatsapp.h"
#include "base/config.h"
#include "base/errors.h"
#include "base/logging.h"
#include "base/paths.h"
#include "cloud/cloud_poller.h"
#include "core/cleanup_service.h"
#include "core/office_converter.h"
#include "core/pricing.h"
#include "core/print_room.h"
#include "core/whatsapp_bridge.h"
#include "crash.h"
#include "database/backup.h"
#include "database/migrate.h"
#include "database/models.h"
#include "platform/browser.h"
#include "platform/mdns.h"
#include "platform/office.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "web/error_handler.h"
#include "web/web_app.h"

namespace tintora {

namespace {

// Not owned: the app belongs to a local of run_server. Null until bind has succeeded and again
// once serve has returned, which stop_server takes as nothing to stop.
std::atomic<WebApp*> serving_app{nullptr};  // the app whose server runs, for stop_server

// The real rooms, whose ended WhatsApp jobs tell their customers through the bridge.
PrintRoomDeps shop_room_deps() {
  PrintRoomDeps deps = real_print_room_deps();
  deps.tell_customer = whatsapp_customer_notices();
  return deps;
}

// Background threads report an escaping error on standard error and end; the process goes on.
template <typename Body>
void start_background(const char* name, Body body) {
  // The thread is detached and keeps the name as a bare pointer, so pass a string literal; the
  // body is copied in. Nobody joins it, so the body may only use things that outlive it. Failure
  // to create the thread throws here, in the caller.
  std::thread([name, body] {
    set_thread_name(name);
    // An exception that left the thread function would call std::terminate and take the whole
    // server down.
    try {
      body();
    } catch (...) {
      std::cerr << "Thread " << name << " ended: " << describe_error(std::current_exception()).trace
                << std::endl;
    }
  }).detach();
}

void prepare_database() {
  log_info("Initializing database...");
  try {
    create_tables();
    log_info("Database tables created successfully");
    // create_tables leaves existing tables as they are, so changes to the tables of an older
    // database have to come through the migrations, after it.
    run_pending_migrations();
    log_info("Database migrations applied");
  } catch (const std::exception& e) {
    log_error(std::string("Failed to create database tables: ") + e.what());
    // Rethrown so that assemble stops here, before any background thread has been started.
    throw;
  }
}

// Before anything can queue a new job, so the jobs of the last run keep their places.
void recover_jobs(PrintRooms& rooms) {
  for (const auto& room : rooms.all()) {
    try {
      room->recover();
    } catch (const std::exception& e) {
      log_error(std::string("Failed to recover the jobs of the last run: ") + e.what());
    }
  }
}

void start_print_engine(PrintRooms& rooms) {
  log_info("Starting print engine...");
  try {
    for (const auto& room : rooms.all()) room->start();
    log_info("Print engine started successfully");
  } catch (const std::exception& e) {
    log_error(std::string("Failed to start print engine: ") + e.what());
  }
}

// Held for the whole run, so --restore refuses while this server runs.
void hold_server_lock() {
  try {
    static Connection lock = take_server_lock();
    if (!lock) log_warning("Another server of this installation holds " + utf8_text(server_lock_path()));
  } catch (const std::exception& e) {
    log_warning(std::string("Cannot take the server lock: ") + e.what());
  }
}

void start_cleanup_service(PrintRooms& rooms) {
  log_info("Starting cleanup service...");
  try {
    start_background("cleanup", [&rooms] {
      cleanup_loop([&rooms](const std::string& job_id) {
        return rooms.room_of(job_id).lifecycle().delete_unsent_order(job_id);
      });
    });
    log_info("Cleanup service started successfully");
  } catch (const std::exception& e) {
    log_error(std::string("Failed to start cleanup service: ") + e.what());
  }
}

// Office documents are taken only where LibreOffice can convert them; without it nothing changes.
void set_up_office_conversion() {
  const std::string& wanted = config().office_program;
  OfficeSettings settings;
  if (wanted == "auto") {
    settings.program = find_office_program(paths().base_dir);
  } else if (wanted != "off") {
    settings.program = utf8_path(find_on_path(wanted));
    if (settings.program.empty()) log_error("office_program " + wanted + " is not an executable file");
  }
  // Inside the installation, so that a start clears only what this installation's killed runs left.
  settings.work_dir = paths().data_dir / "office_work";
  clear_office_work_folder(settings.work_dir);
  const std::string problem = settings.program.empty() ? "" : prepare_office_sandbox(settings);
  if (!problem.empty()) settings.program.clear();
  set_office_settings(settings);
  if (!problem.empty())
    log_error("Office documents are not taken: " + problem);
  else if (!settings.program.empty())
    log_info("Office documents are converted to PDF with " + utf8_text(settings.program));
  else
    log_info("Office documents are not taken (no LibreOffice)");
}

std::unique_ptr<WebApp> assemble() {
  log_info("Initializing HTTP application...");
  auto app = std::make_unique<WebApp>(paths().resources_dir, config().session_secret);
  app->set_max_body_bytes(config().max_upload_mb * 1024 * 1024);

  set_up_office_conversion();
  // Never destroyed: the rooms' workers run until the process ends. Held by a global, so the leak
  // checker sees them still in use once the routes that use them are gone.
  static PrintRooms* const print_rooms = new PrintRooms(shop_room_deps());
  PrintRooms& rooms = *print_rooms;
  log_info("Registering route groups...");
  const std::uint64_t max_upload_bytes = config().max_upload_mb * 1024 * 1024;
  const WebApp* web = app.get();
  // Every page shows prices in the shop's currency (pages.js reads it from the root element).
  const RenderPage pages = [web](const std::string& name, const nlohmann::json& data) {
    nlohmann::json with_currency = data;
    if (with_currency.is_object() && !with_currency.contains("currency"))
      with_currency["currency"] = get_currency();
    return web->render_page(name, with_currency);
  };
  app->set_not_found_handler([pages](Request&) { return not_found_page(pages); });
  app->add_routes(local_routes(pages, max_upload_bytes));
  app->add_routes(queue_routes(rooms, [&rooms] { return rooms.printer_problems(); }));
  app->add_routes(preview_routes(pages));
  app->add_routes(print_routes(rooms));
  app->add_routes(tracking_routes(pages));
  app->add_routes(app_routes(max_upload_bytes), "/app");
  app->add_routes(admin_routes(pages, real_admin_deps(rooms)));
  app->add_routes(poster_routes(pages));
  app->add_routes(cloud_routes(rooms));
  app->add_routes(whatsapp_routes());

  log_info("Creating runtime directories...");
  for (const auto& dir : {paths().data_dir, paths().log_dir, uploads_dir(), merged_dir(), previews_dir()})
    std::filesystem::create_directories(dir);

  app->before_request(check_system_ready);
  hold_server_lock();
  prepare_database();

  cleanup_data_folder();
  log_info("Data folder cleanup completed");
  recover_jobs(rooms);

  log_info("Starting background services...");
  start_background("cloud-poller", [&rooms] { poll_cloud(rooms); });
  log_info("Cloud poller started");
  start_print_engine(rooms);
  start_cleanup_service(rooms);
  start_background("backup", [] { backup_loop(); });
  try {
    start_whatsapp_bridge(app_port());
  } catch (const std::exception& e) {
    log_error(std::string("Failed to auto-start WhatsApp bridge (non-critical): ") + e.what());
  }

  app->add_routes(data_routes());
  app->set_error_handler(handle_request_error);
  return app;
}

}  // namespace

int find_free_port(int start_port, int max_tries) {
  // With the defaults this probes 5001 to 5020. The port is not held after the probe; run_server
  // binds it later.
  for (int port = start_port; port < start_port + max_tries; ++port)
    if (can_bind_port(port)) return port;
  throw std::runtime_error("No free port found in range " + std::to_string(start_port) + "\u2013" +
                           std::to_string(start_port + max_tries - 1) + ".");
}

std::unique_ptr<WebApp> create_app() {
  try {
    return assemble();
  } catch (const std::exception& e) {
    log_error(std::string("Failed to create application: ") + e.what());
    // The trace must be taken inside the handler, where current_exception still refers to this
    // error.
    std::cerr << describe_error(std::current_exception()).trace << std::endl;
    throw;
  }
}

// Customers need the addresses (the host name may resolve to loopback only, or not at all), so the console
// shows them; a machine whose addresses cannot be listed still serves, and says so.
void register_service(int port) {
  std::vector<std::string> addresses;
  try {
    addresses = customer_addresses(local_ipv4_addresses());
  } catch (const std::exception& e) {
    log_warning(std::string("Cannot tell this computer's network addresses: ") + e.what());
  }
  for (const std::string& address : addresses)
    console("Customers open: http://" + address + ":" + std::to_string(port) + "/");
  register_mdns_service("Tintora", port, addresses, log_warning);
}

void open_browser() {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string url = "http://localhost:" + std::to_string(app_port()) + "/admin/login";
  if (open_in_browser(url))
    log_info("Opened admin login page in default browser on port " + std::to_string(app_port()));
  else
    log_info("No browser to open here: the admin console is at " + url);
}

void run_server() {
  try {
    log_info("Starting Tintora application...");
    log_info(runtime_version_line());
    log_info(std::string("Platform: ") + platform_name());
    log_info("Working directory: " + utf8_text(std::filesystem::current_path()));
    log_info("Data directory: " + utf8_text(paths().data_dir));
    log_info("Log directory: " + utf8_text(paths().log_dir));

    auto app = create_app();
    register_service(app_port());

    log_info("Application initialized, starting HTTP server");
    log_info("HTTP server listening on port " + std::to_string(app_port()));
    if (app_port() != 5001)
      log_warning("Port 5001 was busy \u2014 falling back to port " + std::to_string(app_port()));
    start_background("browser-opener", open_browser);

    app->bind("0.0.0.0", app_port());
    serving_app = app.get();
    app->serve();
    serving_app = nullptr;
  } catch (...) {
    fail_startup(std::current_exception());
  }
}

void stop_server() {
  // Loaded once, so the test and the call use the same pointer even if run_server clears it in
  // between.
  if (WebApp* app = serving_app.load()) {
    app->stop();
    return;
  }
  // Not serving yet (or any more): nothing to wind down but the exit hooks.
  end_process(0);
}

}  // namespace tintora
