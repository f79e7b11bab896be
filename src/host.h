// The application host: the port probe, assembling the HTTP application, the mDNS announcement, the
// browser opener and the run of the server.
#pragma once

#include <memory>
#include <string>

namespace tintora {

class WebApp;

/// The first port from start_port on, up to start_port + max_tries - 1, that an IPv4 socket can bind on all
/// interfaces. Throws std::runtime_error "No free port found in range {start}–{end}." when none can.
int find_free_port(int start_port = 5001, int max_tries = 20);

/// Builds the HTTP application in the fixed order: route groups, runtime folders, the readiness gate, the
/// database (fatal on failure), the start-up cleanup, the background services, the data route and the
/// request error handler. Throws what a fatal step throws. Main thread.
std::unique_ptr<WebApp> create_app();

/// Announces "Tintora" (_http._tcp) at the address the host name resolves to and port. Throws on failure.
void register_service(int port);

/// Waits 2 s, asks the OS to open the admin login page, and logs that it did. Body of the opener thread.
void open_browser();

/// The run: start-up lines, create_app, mDNS, then serve HTTP on 0.0.0.0:app_port() until stop_server.
/// Every failure goes to the start-up failure path (status 1). Main thread.
void run_server();

/// Ends a running server (run_server then returns); before the server runs, ends the process at once after
/// the exit hooks. Called by the signal watcher.
void stop_server();

}  // namespace tintora
