#include "core/whatsapp_bridge.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "database/db.h"
#include "database/models.h"
#include "platform/process.h"
#include "test_support.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

// The number of "?" follows the decoder's replacements, not the bytes. E2 9C is a valid start of a
// three-byte character, so the cut sequence counts once; after ED the byte A0 is not allowed, so
// each of the three surrogate bytes is an error of its own.
TEST(BridgeLogLine, DecodesStripsAndReplaces) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Bridge ready", "Bridge ready"},
      {"Client is ready \xe2\x9c\x93", "Client is ready ?"},  // the check mark: one character, one "?"
      {"caf\xc3\xa9 \xf0\x9f\x93\xb1 ok", "caf? ? ok"},       // two- and four-byte characters
      {"bad \xff\xfe byte", "bad ?? byte"},                   // each invalid byte is replaced
      {"cut \xe2\x9c", "cut ?"},                              // a sequence cut short is one replacement
      {"\xed\xa0\x80", "???"},                                // an encoded surrogate is no character
      {"  indented\t \r", "  indented"},                      // only the end is stripped
      {"ends in no-break space\xc2\xa0", "ends in no-break space"},
      {"", std::nullopt},
      {" \t\r", std::nullopt},
      {"\xe3\x80\x80", std::nullopt},  // ideographic space is white space too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(c.want, bridge_log_line(c.raw));
  }
}

// Hands out the pieces in order, then the end of the output (or an error, when asked to).
struct FakeOutput {
  // The cases initialise this struct by position, as in {{"kept\nlost"}, true}, so the order of
  // the two fields matters.
  std::deque<std::string> pieces;
  bool fail_at_end = false;
  std::string operator()() {
    if (pieces.empty()) {
      if (fail_at_end) throw std::runtime_error("read error");
      // An empty string is the copier's end signal, so no entry of pieces may be empty or the rest
      // would never be read.
      return "";
    }
    std::string p = pieces.front();
    pieces.pop_front();
    return p;
  }
};

TEST(BridgeOutputCopier, LogsEachNonEmptyLineAcrossPieces) {
  struct Case {
    const char* name;
    FakeOutput output;
    std::vector<std::string> want;
  };
  // Ten bytes over the copier's limit of 64 * 1024: the first 65536 are logged as soon as the
  // limit is reached, the other ten when the output ends.
  const std::string long_line(64 * 1024 + 10, 'x');
  // In the first case the check mark's bytes are split between two pieces. It still becomes a
  // single "?", because the copier joins pieces into whole lines before decoding. In the error
  // case "lost" is still waiting for its line break when the read throws, so it is dropped.
  const Case cases[] = {
      {"lines cut anywhere",
       {{"first li", "ne\nsecond\n\n   \nthi", "rd \xe2\x9c", "\x93\r\n"}},
       {"[WA-BRIDGE] first line", "[WA-BRIDGE] second", "[WA-BRIDGE] third ?"}},
      {"a last line without line break", {{"one\ntwo"}}, {"[WA-BRIDGE] one", "[WA-BRIDGE] two"}},
      {"an error ends the copy quietly", {{"kept\nlost"}, true}, {"[WA-BRIDGE] kept"}},
      {"a line that never ends is logged in pieces",
       {{long_line}},
       {"[WA-BRIDGE] " + std::string(64 * 1024, 'x'), "[WA-BRIDGE] xxxxxxxxxx"}},
  };
  // Each case is copied because reading uses up its pieces and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    pipe_bridge_logs(std::ref(c.output));
    EXPECT_EQ(c.want, log.messages(LogLevel::INFO));
  }
}

class BridgeSetting : public test_support::TempInstall {};

TEST_F(BridgeSetting, PortFromTheSettingOr3001) {
  // Has to come before create_tables, as it checks the default with no table to read.
  EXPECT_EQ(3001, bridge_port()) << "no database at all";
  create_tables();
  EXPECT_EQ(3001, bridge_port()) << "no row";
  execute_query("INSERT INTO settings (key, value) VALUES ('whatsapp_bridge_port', NULL)", {}, true);
  EXPECT_EQ(3001, bridge_port()) << "NULL";
  struct Case {
    std::string value;
    int want;
  };
  // The bad values fail at different checks: "123456" is too long, "-1" and "80@x" contain
  // something other than digits, and "0" and "65536" pass both tests but lie outside 1 to 65535.
  // Checking every character matters because std::stoi alone would read "80@x" as 80.
  const Case cases[] = {
      {"3002", 3002}, {" 4000 ", 4000}, {"65535", 65535}, {"0", 3001},    {"65536", 3001},
      {"abc", 3001},  {"", 3001},       {"-1", 3001},     {"80@x", 3001}, {"123456", 3001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    set_setting("whatsapp_bridge_port", c.value);
    EXPECT_EQ(c.want, bridge_port());
  }
  set_setting("whatsapp_bridge_port", "3123");
  EXPECT_EQ("http://127.0.0.1:3123", bridge_url());
}

void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary that closes at the end of this statement. The script is therefore
  // complete, and no longer open for writing, when a test launches it.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// waitid fails with ECHILD only when there is no child at all; a running child or one whose exit
// was not collected makes this false. WNOHANG keeps the call from blocking, and WNOWAIT leaves an
// ended child for its owner to collect.
bool no_children_left() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

using test_support::eventually;

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class Bridge : public test_support::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    create_tables();
    // Used as PATH to hide a Node.js that the machine running the tests may have.
    empty_path_ = base() / "empty-path";
    fs::create_directories(empty_path_);
  }
  void TearDown() override {
    // Also runs after a failed ASSERT has left the test early, so a bridge it started does not
    // live on into the next test.
    stop_whatsapp_bridge();
    TempInstall::TearDown();
  }
  fs::path node() const { return base() / "node_portable" / "node"; }
  fs::path folder() const { return base() / "whatsapp_bridge"; }
  // Creates just what the launch checks look for. The script that plays Node.js never reads
  // index.js, so its content does not matter.
  void install_bridge() const {
    fs::create_directories(folder() / "node_modules");
    std::ofstream(folder() / "index.js") << "// stand-in\n";
  }
  fs::path empty_path_;
};

TEST_F(Bridge, NodeSearchTakesTheBundledRuntimeThenPath) {
  const fs::path on_path = base() / "bin" / "node";
  write_script(on_path, "");
  {
    // bin/node already exists here but its folder is not on PATH, so the search must come back
    // empty.
    ScopedEnv path("PATH", empty_path_.string());
    EXPECT_EQ(std::nullopt, find_node_executable());
  }
  ScopedEnv path("PATH", empty_path_.string() + ":" + on_path.parent_path().string());
  EXPECT_EQ(on_path, find_node_executable());
  // Both candidates exist from here on, and the bundled one has to win.
  write_script(node(), "");
  test_support::LogCapture log;
  EXPECT_EQ(node(), find_node_executable());
  EXPECT_EQ(std::vector<std::string>{"[WA-BRIDGE] Using bundled Node.js: " + node().string()},
            log.messages(LogLevel::INFO));
}

TEST_F(Bridge, EachMissingPieceCostsOneWarningAndNoLaunch) {
  ScopedEnv path("PATH", empty_path_.string());
  const std::string script = (folder() / "index.js").string();
  struct Case {
    const char* name;
    // Each step adds the piece the previous case lacked, in the order in which bridge_command
    // checks them, so the cases cannot be reordered.
    std::function<void()> prepare;  // cumulative
    std::string warning;
  };
  const Case cases[] = {
      {"no Node.js", [] {}, "[WA-BRIDGE] Node.js not found \u2014 WhatsApp bridge will NOT auto-start"},
      {"no script", [&] { write_script(node(), "echo started\n"); },
       "[WA-BRIDGE] Bridge script not found at " + script + " \u2014 skipping"},
      {"no packages",
       [&] {
         fs::create_directories(folder());
         std::ofstream(script) << "// stand-in\n";
       },
       "[WA-BRIDGE] node_modules missing \u2014 run 'npm install' inside whatsapp_bridge/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    test_support::LogCapture log;
    start_whatsapp_bridge(5001);
    EXPECT_EQ(std::vector<std::string>{c.warning}, log.messages(LogLevel::WARNING));
    EXPECT_TRUE(log.messages(LogLevel::ERROR).empty());
    EXPECT_TRUE(no_children_left());
  }
}

TEST_F(Bridge, LaunchesWithItsEnvironmentCopiesItsOutputAndStops) {
  execute_query("INSERT INTO settings (key, value) VALUES ('whatsapp_bridge_port', '3456')", {}, true);
  write_script(node(),
               "echo \"args=$# $1\"\n"
               "echo \"cwd=$(pwd)\"\n"
               "echo \"env=$FLASK_PORT $BRIDGE_PORT $DATA_DIR\"\n"
               "echo \"secret=$BRIDGE_SECRET\"\n"
               "echo \"error output\" >&2\n"
               "echo\n"
               "printf 'Client is ready \\342\\234\\223\\n'\n"
               "exec sleep 30\n");
  install_bridge();
  test_support::LogCapture log;
  start_whatsapp_bridge(5007);
  ASSERT_TRUE(
      eventually([&] { return contains(log.messages(LogLevel::INFO), "[WA-BRIDGE] Client is ready ?"); }));

  stop_whatsapp_bridge();
  const auto infos = log.messages(LogLevel::INFO);
  // The copier may log the bridge's first lines before start_whatsapp_bridge has returned.
  const auto started = std::find_if(infos.begin(), infos.end(), [](const std::string& l) {
    return l.rfind("[WA-BRIDGE] Started WhatsApp bridge (PID ", 0) == 0;
  });
  ASSERT_NE(infos.end(), started);
  const std::string line = *started;
  EXPECT_NE(std::string::npos, line.find(") on port 3456, ")) << line;
  EXPECT_EQ(line.size() - 4, line.rfind("5007")) << line;
  const std::vector<std::string> output(started + 1, infos.end() - 2);
  EXPECT_EQ((std::vector<std::string>{
                "[WA-BRIDGE] args=1 " + (folder() / "index.js").string(),
                "[WA-BRIDGE] cwd=" + fs::canonical(folder()).string(),
                "[WA-BRIDGE] env=5007 3456 " + paths().data_dir.string(),
                // Only because this bridge prints it: the server itself never logs the secret.
                "[WA-BRIDGE] secret=" + bridge_authorization().substr(22),
                "[WA-BRIDGE] error output",
                "[WA-BRIDGE] Client is ready ?",
            }),
            output);
  const std::string pid = line.substr(line.find("PID ") + 4, line.find(')') - line.find("PID ") - 4);
  EXPECT_EQ("[WA-BRIDGE] Stopping bridge (PID " + pid + ")...", infos[infos.size() - 2]);
  EXPECT_EQ("[WA-BRIDGE] Bridge stopped.", infos.back());
  EXPECT_TRUE(no_children_left());

  const std::size_t before = log.lines().size();
  stop_whatsapp_bridge();  // nothing runs any more: nothing to say
  EXPECT_EQ(before, log.lines().size());

  const std::string first = bridge_authorization();
  start_whatsapp_bridge(5007);
  stop_whatsapp_bridge();
  EXPECT_NE(first, bridge_authorization()) << "each launch has a secret of its own";
}

TEST_F(Bridge, ABridgeThatIgnoresTheRequestIsKilled) {
  // An ignored signal stays ignored across exec, so sleep ignores TERM as well. Printing "ready"
  // after the trap lets the test wait until the trap is in place, and 60 s is far longer than the
  // stop's wait, so the script does not end by itself first.
  write_script(node(), "trap '' TERM\necho ready\nexec sleep 60\n");
  install_bridge();
  test_support::LogCapture log;
  start_whatsapp_bridge(5001);
  ASSERT_TRUE(eventually([&] { return contains(log.messages(LogLevel::INFO), "[WA-BRIDGE] ready"); }));
  stop_whatsapp_bridge();  // waits its 5 s first
  EXPECT_EQ("[WA-BRIDGE] Bridge stopped.", log.messages(LogLevel::INFO).back());
  EXPECT_TRUE(no_children_left());
}

TEST_F(Bridge, ABridgeThatEndedByItselfIsLeftAlone) {
  write_script(node(), "echo bye\n");
  install_bridge();
  test_support::LogCapture log;
  start_whatsapp_bridge(5001);
  ASSERT_TRUE(eventually([&] { return contains(log.messages(LogLevel::INFO), "[WA-BRIDGE] bye"); }));
  stop_whatsapp_bridge();
  for (const auto& m : log.messages(LogLevel::INFO)) EXPECT_EQ(std::string::npos, m.find("Stopping")) << m;
  // An ended child that nobody has waited for still counts as a child, so this fails if its exit
  // status was not collected.
  EXPECT_TRUE(no_children_left()) << "its exit was never collected";
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(Bridge, TheBridgeAKilledRunLeftIsEndedAndNoOtherProcess) {
  write_script(node(), "echo ready\nexec sleep 60\n");
  install_bridge();
  const fs::path pid_file = paths().data_dir / "whatsapp_bridge.pid";
  const std::string script = (folder() / "index.js").string();
  const std::string warning_start = "[WA-BRIDGE] Ended the bridge an earlier run left running (PID ";
  struct Case {
    const char* name;
    std::vector<std::string> leftover;
    bool ended;
  };
  const Case cases[] = {
      {"this installation's bridge", {"/bin/sh", "-c", "sleep 60", "sh", script}, true},
      {"another program with the pid", {"/bin/sleep", "59.5"}, false},
      {"another installation's bridge", {"/bin/sh", "-c", "sleep 60", "sh", script + ".other"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartedProcess leftover = start_supervised({c.leftover, {}, {}});
    ASSERT_TRUE(
        eventually([&] { return test_support::runs_arguments(leftover.process->pid(), c.leftover); }));
    fs::create_directories(pid_file.parent_path());
    std::ofstream(pid_file) << leftover.process->pid() << "\n";
    test_support::LogCapture log;
    start_whatsapp_bridge(5001);
    ASSERT_TRUE(eventually([&] { return contains(log.messages(LogLevel::INFO), "[WA-BRIDGE] ready"); }));
    EXPECT_EQ(c.ended, leftover.process->wait_for_exit(std::chrono::milliseconds(300)));
    const auto warnings = log.messages(LogLevel::WARNING);
    EXPECT_EQ(c.ended
                  ? std::vector<std::string>{warning_start + std::to_string(leftover.process->pid()) + ")"}
                  : std::vector<std::string>{},
              warnings);
    // The new bridge's pid replaces the old one, and goes when it is stopped.
    EXPECT_NE(std::to_string(leftover.process->pid()) + "\n", read_text(pid_file));
    stop_whatsapp_bridge();
    EXPECT_FALSE(fs::exists(pid_file));
    leftover.process->kill();
  }
}

TEST_F(Bridge, AProcessThatCannotBeCreatedCostsOneError) {
  // Found and executable, then refused by the OS: its interpreter is missing.
  write_script(node(), "");
  // Opening the file again replaces its content but keeps its permissions, so it still passes the
  // search for an executable.
  std::ofstream(node()) << "#!/nonexistent/interpreter\n";
  install_bridge();
  test_support::LogCapture log;
  start_whatsapp_bridge(5001);
  const auto errors = log.messages(LogLevel::ERROR);
  ASSERT_EQ(1u, errors.size());
  // rfind from position 0 is a prefix test; the text after the quoted path is left open.
  EXPECT_EQ(0u,
            errors[0].rfind("[WA-BRIDGE] Failed to start bridge: Cannot start '" + node().string() + "'", 0))
      << errors[0];
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace tintora
