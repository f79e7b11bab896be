// Supervision of the WhatsApp bridge, the separate Node.js program BASE_DIR/whatsapp_bridge/index.js that
// holds the link to WhatsApp: finding Node.js, launching the bridge once at start-up, copying its output
// into the log, and stopping it at exit. There is one bridge at most; the host owns it from launch to exit.
// Log lines go to the root channel, as the host's do, and begin "[WA-BRIDGE] ".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tintora {

inline constexpr int DEFAULT_BRIDGE_PORT = 3001;

/// The port the bridge listens on: the "whatsapp_bridge_port" setting when it holds a port number (decimal
/// digits, 1 to 65535), else DEFAULT_BRIDGE_PORT, also when the database cannot be read. Read anew on
/// every call. Safe from any thread; never throws.
int bridge_port();

/// "http://127.0.0.1:<bridge_port()>". Never throws.
std::string bridge_url();

/// The Node.js to run the bridge with, first hit wins: BASE_DIR/node_portable/node (node.exe on Windows),
/// logged at INFO; "node" on PATH; on Windows the Program Files and Program Files (x86) installs. No value
/// when there is none. Never throws.
std::optional<std::filesystem::path> find_node_executable();

/// The header line every request to the bridge's HTTP API carries, "Authorization: Bearer <secret>": the
/// bridge answers nobody else. The secret is 64 random hexadecimal digits, made anew for each launch and
/// handed to the bridge in its environment only (never logged, never on a command line); before the first
/// launch it is one that no bridge holds. Safe from any thread; never throws.
std::string bridge_authorization();

/// Launches the bridge with Node.js, index.js as its one argument, the bridge folder as working folder and
/// the environment plus FLASK_PORT = app_port, BRIDGE_PORT = bridge_port(), BRIDGE_SECRET (a new secret,
/// see bridge_authorization) and DATA_DIR; its output is
/// copied into the log by a background thread. A missing Node.js, script or node_modules folder costs one
/// WARNING and no launch; a process that cannot be created one ERROR. Registers the stop as an exit hook
/// (normal end, Ctrl+C, SIGTERM), so the bridge never outlives the server. Once the exit hooks have run,
/// it launches nothing. Call it once, after the database is ready; a bridge that is still running is
/// stopped first. The running bridge's pid is kept in DATA_DIR/whatsapp_bridge.pid (removed when it is
/// stopped); a bridge that a killed run left behind (the pid of that file, running this installation's
/// index.js) is killed first, with one WARNING, so the new one can bind the port. Throws only what starting
/// the copier thread throws (the bridge is still stopped at exit).
void start_whatsapp_bridge(int app_port);

/// Asks a running bridge to end, waits up to 5 s, then kills it (with any helper it started); logs
/// "Stopping bridge (PID {pid})..." and "Bridge stopped.". Does nothing when no bridge runs or it has
/// ended by itself. Safe from any thread; never throws.
void stop_whatsapp_bridge();

/// What the copier logs for one line of the bridge's output (its line break removed): decoded as UTF-8
/// with each invalid sequence replaced, trailing white space stripped, every non-ASCII character (the
/// replacement included) turned into "?". No value for a line left empty, which is not logged.
std::optional<std::string> bridge_log_line(std::string_view raw);

/// The output copier: reads with read_some until it returns nothing more (or throws, which ends the copy
/// silently), cuts the bytes into lines at "\n" and logs each non-empty one at INFO as "[WA-BRIDGE] <line>".
/// A line longer than 64 KiB is logged in pieces of that size, so a bridge that never ends its line cannot
/// fill the memory.
void pipe_bridge_logs(const std::function<std::string()>& read_some);

}  // namespace tintora
