/*
 * Runs a shell script inside the real sandbox and compares what it could reach with what it
 * should. The script tries its own folder, a file outside it, a port on the host's loopback, the
 * environment and the system folders, and prints one line for each. The host side is then checked
 * for a stray file.
 */
#include "core/office_sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/process.h"
#include "test_support.h"
#include "web/loopback_test_server.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;

// Output of argv run to its end inside the sandbox, work as its folder.
std::string run_confined(const fs::path& bwrap, const fs::path& work, const std::string& script) {
  // This program path lies under /usr, so the view needs no separate bind for it.
  const SandboxView view = office_sandbox_view("/usr/lib/libreoffice/program/soffice");
  StartedProcess started =
      start_supervised({sandboxed_command(bwrap, view, work, {"/bin/sh", "-c", script}), {}, {}});
  std::string out;
  // An empty piece marks the end of the output, which is collected before the wait for the exit.
  for (std::string piece = started.output->read_some(); !piece.empty(); piece = started.output->read_some())
    out += piece;
  started.process->wait_for_exit(std::chrono::seconds(30));
  return out;
}

class OfficeSandboxView : public test_support::TempDir {};

TEST_F(OfficeSandboxView, TheConfinedProgramReachesNoNetworkAndNoFileButItsFolderAndTheSystem) {
  const std::string bwrap = find_on_path("bwrap");
  if (bwrap.empty()) GTEST_SKIP() << "bubblewrap is not installed";
  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  // Sits beside the work folder, not in it, so no bind covers it.
  const std::string secret = file("secret.txt", "the shop's secret\n");
  // A live listener on the host, so that a closed port cannot explain a failed connection.
  const test_support::LoopbackServer listener({});
  // Each line: what the program tried, and what it got.
  const std::string script =
      "cd " + work.string() +
      " && echo made > made.txt && echo work: $(cat made.txt)\n"
      "echo secret: $(cat " +
      secret +
      " 2>/dev/null || echo unreadable)\n"
      // Lands in the sandbox's own empty folders, never in the real one.
      "touch " +
      (dir_ / "outside.txt").string() +
      " 2>/dev/null\n"
      "echo net: $(python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", " +
      std::to_string(listener.port()) +
      "), 2)' 2>/dev/null && echo reached || echo unreachable)\n"
      "echo env: ${TINTORA_SESSION_SECRET:-none} $HOME\n"
      "echo system: $(test -x /usr/bin/soffice && test -d /etc/fonts && echo seen)\n";
  // Set before the sandbox starts, so the child would inherit it if the environment were not
  // cleared.
  test_support::ScopedEnv leaked("TINTORA_SESSION_SECRET", "do-not-pass");
  EXPECT_EQ(
      "work: made\nsecret: unreadable\nnet: unreachable\nenv: none " + work.string() + "\nsystem: seen\n",
      run_confined(bwrap, work, script));
  EXPECT_FALSE(fs::exists(dir_ / "outside.txt"));
}

}  // namespace
}  // namespace tintora
