#include "platform/mdns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/text.h"
#include "platform/system.h"

extern char** environ;

namespace tintora {
namespace {

namespace fs = std::filesystem;

TEST(PlatformMdns, HostNameIsOursNotTheMachines) {
  struct Case {
    std::string instance, machine, want;
  };
  const Case cases[] = {
      {"Tintora", "vm", "tintora-vm.local"},
      {"Tintora", "Front-Desk.shop.example", "tintora-front-desk.local"},  // first label only
      {"Tintora", "DESKTOP_7 PC", "tintora-desktop-7-pc.local"},
      {"Tintora", "B\xc3\xbcro", "tintora-b-ro.local"},  // "Büro": no bytes outside a-z0-9-
      {"Tintora", "", "tintora.local"},
      {"Tintora", std::string(80, 'a'), "tintora-" + std::string(55, 'a') + ".local"},  // 63 per label
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    EXPECT_EQ(c.want, mdns_host_name(c.instance, c.machine));
  }
}

TEST(PlatformMdns, CustomerAddressesLeaveLoopbackOutWhenAnotherExists) {
  struct Case {
    std::vector<std::string> machine, want;
  };
  const Case cases[] = {
      {{"127.0.0.1", "192.168.1.20"}, {"192.168.1.20"}},
      {{"127.0.0.1", "127.0.1.1", "10.0.0.5", "192.168.1.20"}, {"10.0.0.5", "192.168.1.20"}},  // in order
      {{"10.0.0.5", "10.0.0.5"}, {"10.0.0.5"}},  // one interface reported twice
      {{"127.0.0.1"}, {"127.0.0.1"}},            // a machine without a network: loopback is all it has
      {{"127.0.0.1", "127.0.1.1", "127.0.0.1"}, {"127.0.0.1", "127.0.1.1"}},
      {{"128.0.0.1"}, {"128.0.0.1"}},  // not 127.0.0.0/8
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.machine));
    EXPECT_EQ(c.want, customer_addresses(c.machine));
  }
}

// Runs argv with standard output into a pipe (standard error stays) and returns what it wrote.
std::string run_and_capture(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; rc == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(fds[0]);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

// Registration from another process: this test program again, running only the helper below. Returns
// "ok" or "error: <message>".
std::string register_in_other_process(const std::string& instance, int port,
                                      const std::vector<std::string>& extra_env = {}) {
  const fs::path result = fs::temp_directory_path() /
                          ("tintora-mdns-helper-" + std::to_string(getpid()) + "-" + std::to_string(port));
  fs::remove(result);
  std::vector<std::string> env = {"TINTORA_MDNS_HELPER_INSTANCE=" + instance,
                                  "TINTORA_MDNS_HELPER_PORT=" + std::to_string(port),
                                  "TINTORA_MDNS_HELPER_RESULT=" + result.string()};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  for (char** e = environ; *e; ++e) env.push_back(*e);  // getenv takes the first entry of a name
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string program = executable_path().string();
  std::vector<std::string> argv = {program, "--gtest_filter=PlatformMdnsHelper.*",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  waitpid(pid, nullptr, 0);
  std::ifstream in(result);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(result);
  return text;
}

// Started only by register_in_other_process, never by a plain test run.
TEST(PlatformMdnsHelper, DISABLED_RegisterFromEnvironment) {
  const char* instance = std::getenv("TINTORA_MDNS_HELPER_INSTANCE");
  const char* port = std::getenv("TINTORA_MDNS_HELPER_PORT");
  const char* result = std::getenv("TINTORA_MDNS_HELPER_RESULT");
  if (!instance || !port || !result) GTEST_SKIP() << "helper for PlatformMdns tests";
  std::ofstream out(result);
  try {
    register_mdns_service(instance, std::atoi(port), {}, {});
    out << "ok";
  } catch (const std::exception& e) {
    out << "error: " << e.what();
  }
}

TEST(PlatformMdns, FailsWithoutAResponder) {
  // A bus address where nothing listens: the same answer as a machine without avahi-daemon.
  EXPECT_EQ(
      "error: Cannot reach the mDNS responder: Daemon not running",
      register_in_other_process("TintoraNoDaemon", 5999, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"}));
}

struct Browsed {
  std::string host, address, port, txt;
};

// The resolved entries of `avahi-browse -rtpk _http._tcp` for instance (parsable lines
// "=;iface;proto;name;type;domain;host;address;port;txt").
std::vector<Browsed> browse(const std::string& instance) {
  std::vector<Browsed> found;
  std::istringstream lines(run_and_capture({"timeout", "20", "avahi-browse", "-rtpk", "_http._tcp"}));
  for (std::string line; std::getline(lines, line);) {
    const auto f = split(line, ';');
    if (f.size() >= 10 && f[0] == "=" && f[3] == instance && f[4] == "_http._tcp")
      found.push_back({f[6], f[7], f[8], f[9]});
  }
  return found;
}

class PlatformMdnsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* flag = std::getenv("TINTORA_MDNS_TEST");
    if (!flag || std::string(flag) != "1")
      GTEST_SKIP() << "needs an avahi-daemon on loopback: run scripts/mdns-daemons start DIR, then set "
                      "TINTORA_MDNS_TEST=1 (scripts/test does both)";
  }
  // Our own name, so that a Tintora running beside the tests collides with neither.
  const std::string instance_ = "TintoraTest-" + std::to_string(getpid());
  const int port_ = 20000 + getpid() % 20000;
};

TEST_F(PlatformMdnsLive, AnnouncesTheServiceAtTheRespondersOwnHostAndAddresses) {
  ASSERT_NO_THROW(register_mdns_service(instance_, port_, {"192.0.2.99"}, {}));  // Linux ignores the address

  const auto found = browse(instance_);
  ASSERT_EQ(1u, found.size()) << "one resolved entry on lo, IPv4";
  // The responder's own host record (on lo, where the test responder speaks: its loopback address), never
  // one of ours.
  EXPECT_EQ(run_and_capture({"timeout", "20", "avahi-resolve", "-4", "-n", found[0].host}),
            found[0].host + "\t127.0.0.1\n");
  EXPECT_EQ("127.0.0.1", found[0].address);
  EXPECT_EQ(std::to_string(port_), found[0].port);
  EXPECT_EQ("", found[0].txt);

  // Another process asking for the same name is refused, whatever its port ...
  const std::string taken = register_in_other_process(instance_, port_ + 1);
  EXPECT_EQ("error: Cannot register mDNS service '" + instance_ + "' (_http._tcp, port " +
                std::to_string(port_ + 1) + "): Local name collision",
            taken);
  // ... while one with a name of its own is taken.
  EXPECT_EQ("ok", register_in_other_process(instance_ + "-other", port_ + 2));
}

}  // namespace
}  // namespace tintora
