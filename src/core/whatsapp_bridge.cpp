#include "core/whatsapp_bridge.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/config.h"
#include "base/crypto.h"
#include "base/logging.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/shop_settings.h"
#include "crash.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/threads.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;

// The supervisor is part of the host, whose lines go to the root channel.
const Logger LOG("root");

constexpr std::chrono::seconds TERMINATE_WAIT{5};
// The copier logs the bridge's last words before "Bridge stopped."; a helper of the bridge that keeps the
// pipe open must not hold up the exit for long.
constexpr std::chrono::seconds COPIER_WAIT{2};
constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;
constexpr std::size_t SECRET_BYTES = 32;

// Where Node.js may be, per platform: the bundled runtime beside the executable, then installs that need
// no PATH entry.
struct NodeLocations {
  const char* bundled;
  std::vector<const char*> installed;
};
const NodeLocations POSIX_NODE = {"node", {}};
const NodeLocations WINDOWS_NODE = {
    "node.exe", {"C:\\Program Files\\nodejs\\node.exe", "C:\\Program Files (x86)\\nodejs\\node.exe"}};

// Set by the copier thread when the output has ended.
struct CopierState {
  Mutex mutex;
  CondVar ended;
  bool done GUARDED_BY(mutex) = false;
};

struct Bridge {
  Mutex mutex;
  std::unique_ptr<SupervisedProcess> process GUARDED_BY(mutex);  // empty until a launch succeeds
  std::shared_ptr<CopierState> copier GUARDED_BY(mutex);
  bool closed GUARDED_BY(mutex) = false;  // the exit hooks have stopped it for good
};
// At namespace scope (constant-initialised), so it is destroyed only after the exit hooks have run.
Bridge bridge;

// The running bridge's secret: any web page of the shop's browser can send requests to the bridge's port,
// and any local process can connect to it, but only this process knows what the bridge requires.
struct BridgeSecret {
  Mutex mutex;
  std::string value GUARDED_BY(mutex);
};
BridgeSecret secret;

std::string new_secret() {
  std::string made = hex_encode(random_bytes(SECRET_BYTES));
  MutexLock lock(secret.mutex);
  secret.value = made;
  return made;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Python's str.isspace over the code points: what its rstrip() removes.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The bytes decoded as UTF-8; each invalid sequence becomes one U+FFFD.
std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  for (size_t i = 0; i < bytes.size();) out.push_back(next_code_point(bytes, i).value_or(U'\uFFFD'));
  return out;
}

void log_output_line(std::string_view raw) {
  if (const auto line = bridge_log_line(raw)) LOG.info("[WA-BRIDGE] " + *line);
}

void copy_output(const std::shared_ptr<ProcessOutput>& output, const std::shared_ptr<CopierState>& state) {
  set_thread_name("bridge-output");
  pipe_bridge_logs([&output] { return output->read_some(); });
  MutexLock lock(state->mutex);
  state->done = true;
  state->ended.notify_all();
}

void wait_for_copier(const std::shared_ptr<CopierState>& state) {
  if (!state) return;
  const auto deadline = std::chrono::steady_clock::now() + COPIER_WAIT;
  MutexLock lock(state->mutex);
  while (!state->done && state->ended.wait_until(state->mutex, deadline)) {
  }
}

// The pid of the running bridge, kept so that a start after a killed run can end the bridge it left.
fs::path pid_file() {
  return paths().data_dir / "whatsapp_bridge.pid";
}

fs::path bridge_script() {
  return paths().base_dir / "whatsapp_bridge" / "index.js";
}

void write_pid_file(int pid) {
  std::ofstream(pid_file(), std::ios::trunc) << pid << "\n";
}

void remove_pid_file() {
  std::error_code ec;
  fs::remove(pid_file(), ec);
}

// A run that was killed (or crashed) before it could stop its bridge may have left it holding the port.
// Only a process whose arguments are this installation's bridge script is ended.
void end_leftover_bridge() {
  std::ifstream in(pid_file());
  int pid = 0;
  if (!(in >> pid)) return remove_pid_file();
  const std::string script = utf8_text(bridge_script());
  const auto is_ours = [&script](const std::vector<std::string>& argv) {
    return argv.size() >= 2 && argv.back() == script;  // node, or an interpreter before it
  };
  if (kill_leftover(pid, is_ours, TERMINATE_WAIT))
    LOG.warning("[WA-BRIDGE] Ended the bridge an earlier run left running (PID " + std::to_string(pid) + ")");
  remove_pid_file();
}

void stop_locked() REQUIRES(bridge.mutex) {
  if (!bridge.process || bridge.process->has_exited()) return;
  SupervisedProcess& process = *bridge.process;
  LOG.info("[WA-BRIDGE] Stopping bridge (PID " + std::to_string(process.pid()) + ")...");
  bool ended = false;
  try {
    process.terminate();
    ended = process.wait_for_exit(TERMINATE_WAIT);
  } catch (const std::exception&) {
  }
  if (!ended) {
    try {
      process.kill();
    } catch (const std::exception&) {
    }
  }
  wait_for_copier(bridge.copier);
  remove_pid_file();
  LOG.info("[WA-BRIDGE] Bridge stopped.");
}

void stop_for_exit() {
  MutexLock lock(bridge.mutex);
  stop_locked();
  bridge.closed = true;
}

// The checks before a launch; each missing piece costs one warning.
std::optional<SupervisedCommand> bridge_command(int app_port, int port) {
  const auto node = find_node_executable();
  if (!node) {
    LOG.warning("[WA-BRIDGE] Node.js not found \u2014 WhatsApp bridge will NOT auto-start");
    return std::nullopt;
  }
  const fs::path script = bridge_script();
  const fs::path folder = script.parent_path();
  if (!is_file(script)) {
    LOG.warning("[WA-BRIDGE] Bridge script not found at " + utf8_text(script) + " \u2014 skipping");
    return std::nullopt;
  }
  if (!is_folder(folder / "node_modules")) {
    LOG.warning("[WA-BRIDGE] node_modules missing \u2014 run 'npm install' inside whatsapp_bridge/");
    return std::nullopt;
  }
  return SupervisedCommand{{utf8_text(*node), utf8_text(script)},
                           folder,
                           {{"FLASK_PORT", std::to_string(app_port)},
                            {"BRIDGE_PORT", std::to_string(port)},
                            {"BRIDGE_SECRET", new_secret()},
                            {"DATA_DIR", utf8_text(paths().data_dir)}}};
}

}  // namespace

int bridge_port() {
  try {
    const std::string value = trim(get_setting("whatsapp_bridge_port").value_or(""));
    if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos)
      return DEFAULT_BRIDGE_PORT;
    const int port = std::stoi(value);
    return port >= 1 && port <= 65535 ? port : DEFAULT_BRIDGE_PORT;
  } catch (const std::exception&) {
    return DEFAULT_BRIDGE_PORT;
  }
}

std::string bridge_url() {
  return "http://127.0.0.1:" + std::to_string(bridge_port());
}

std::string bridge_authorization() {
  {
    MutexLock lock(secret.mutex);
    if (!secret.value.empty()) return "Authorization: Bearer " + secret.value;
  }
  try {
    return "Authorization: Bearer " + new_secret();
  } catch (const std::exception&) {
    return "Authorization: Bearer -";  // no randomness: a value that no bridge accepts
  }
}

std::optional<fs::path> find_node_executable() {
  const NodeLocations& where = std::string_view(platform_name()) == "win32" ? WINDOWS_NODE : POSIX_NODE;
  const fs::path bundled = paths().base_dir / "node_portable" / where.bundled;
  if (!find_on_path(utf8_text(bundled)).empty()) {
    LOG.info("[WA-BRIDGE] Using bundled Node.js: " + utf8_text(bundled));
    return bundled;
  }
  if (const std::string on_path = find_on_path("node"); !on_path.empty()) return utf8_path(on_path);
  for (const char* installed : where.installed)
    if (is_file(installed)) return fs::path(installed);
  return std::nullopt;
}

void start_whatsapp_bridge(int app_port) {
  static std::once_flag hook_added;
  std::call_once(hook_added, [] { add_exit_hook(stop_for_exit); });

  MutexLock lock(bridge.mutex);
  if (bridge.closed) return;
  stop_locked();
  end_leftover_bridge();
  const int port = bridge_port();
  StartedProcess started;
  try {
    const auto command = bridge_command(app_port, port);
    if (!command) return;
    started = start_supervised(*command);
  } catch (const std::exception& e) {
    LOG.error(std::string("[WA-BRIDGE] Failed to start bridge: ") + e.what());
    return;
  }
  const int pid = started.process->pid();
  write_pid_file(pid);
  bridge.process = std::move(started.process);
  bridge.copier = std::make_shared<CopierState>();
  LOG.info("[WA-BRIDGE] Started WhatsApp bridge (PID " + std::to_string(pid) + ") on port " +
           std::to_string(port) + ", forwarding files to the server on port " + std::to_string(app_port));
  std::shared_ptr<ProcessOutput> output = std::move(started.output);
  std::thread(copy_output, output, bridge.copier).detach();
}

void stop_whatsapp_bridge() {
  MutexLock lock(bridge.mutex);
  stop_locked();
}

std::optional<std::string> bridge_log_line(std::string_view raw) {
  std::u32string text = decode_utf8(raw);
  while (!text.empty() && is_white_space(text.back())) text.pop_back();
  if (text.empty()) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

void pipe_bridge_logs(const std::function<std::string()>& read_some) {
  try {
    std::string pending;
    for (std::string piece = read_some(); !piece.empty(); piece = read_some()) {
      pending += piece;
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
        log_output_line(std::string_view(pending).substr(start, end - start));
      pending.erase(0, start);
      while (pending.size() >= MAX_LINE_BYTES) {
        log_output_line(std::string_view(pending).substr(0, MAX_LINE_BYTES));
        pending.erase(0, MAX_LINE_BYTES);
      }
    }
    log_output_line(pending);
  } catch (...) {
    // The copier only ever writes to the log; whatever stops it ends it quietly.
  }
}

}  // namespace tintora
