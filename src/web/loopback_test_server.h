// For the tests: a stand-in HTTP service on 127.0.0.1 (the cloud, the WhatsApp bridge, a CUPS server) and a
// port that refuses connections.
#pragma once

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "web/web_app.h"

namespace tintora::test_support {

/// Serves routes on 127.0.0.1 at a port of the kernel's choice, on a thread of its own, from construction
/// until destruction. A fake that records requests declares its data before its LoopbackServer, so that the
/// handlers stop before what they write to ends.
class LoopbackServer {
 public:
  explicit LoopbackServer(const std::vector<Route>& routes)
      : app_(std::filesystem::temp_directory_path(), "loopback-test-secret") {
    app_.add_routes(routes);
    port_ = app_.bind("127.0.0.1", 0);
    thread_ = std::thread([this] { app_.serve(); });
  }
  ~LoopbackServer() {
    app_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  /// "127.0.0.1:PORT".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  /// "http://127.0.0.1:PORT" + path.
  std::string url(const std::string& path) const { return "http://" + address() + path; }

 private:
  WebApp app_;
  int port_ = 0;
  std::thread thread_;
};

/// A port on 127.0.0.1 that refuses connections: bound by nobody once this returns.
inline int closed_loopback_port() {
  WebApp probe(std::filesystem::temp_directory_path(), "probe-secret");
  return probe.bind("127.0.0.1", 0);
}

}  // namespace tintora::test_support
