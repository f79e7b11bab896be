// The printer layer against the real OS. The cases that need a CUPS server run only when
// TINTORA_CUPS_SERVER holds what `scripts/cups-test-server start STATE_DIR PORT` printed (its socket path,
// STATE_DIR/cups.sock); the jobs that server received are read from STATE_DIR/jobs/<queue>/.
#include "platform/printers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "services/printer_service.h"
#include "test_support.h"
#include "web/loopback_test_server.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

// A socket file descriptor closed at the end of its scope.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A TCP socket bound to 127.0.0.1 on a port of the kernel's choice; listening when asked.
int bound_loopback_port(const Socket& s, bool listen_on_it) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("bind 127.0.0.1:0 failed");
  if (listen_on_it && ::listen(s.get(), 16) != 0) throw std::runtime_error("listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

using test_support::eventually;
using test_support::read_file;
using test_support::write_file;

std::vector<std::string> split_on(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

class PlatformPrinters : public test_support::TempDir {};

TEST_F(PlatformPrinters, HandOffStartsLpWithEachArgumentWholeAndNoColourMode) {
  // An lp of our own on PATH records the arguments it was started with, one per NUL.
  const fs::path bin = dir_ / "bin", record = dir_ / "lp-arguments";
  fs::create_directories(bin);
  write_file(bin / "lp", "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record.string() + ".tmp' && /bin/mv '" +
                             record.string() + ".tmp' '" + record.string() + "'\n");
  fs::permissions(bin / "lp", fs::perms::owner_all);
  const ScopedEnv path("PATH", bin.string());

  print_pdf_to_printer("/srv/shop data/ab12cd34_final.pdf", "Front Desk; rm -rf x", 3, "DOUBLE", "COLOR");

  ASSERT_TRUE(eventually([&] { return fs::exists(record); })) << "lp was never started";
  EXPECT_EQ(
      (std::vector<std::string>{"-d", "Front Desk; rm -rf x", "-n", "3", "-o", "sides=two-sided-long-edge",
                                "--", "/srv/shop data/ab12cd34_final.pdf"}),
      split_on(read_file(record), '\0'));
}

TEST_F(PlatformPrinters, MissingLpThrowsNamingIt) {
  const ScopedEnv path("PATH", dir_.string());  // an empty folder: no lp anywhere
  try {
    print_pdf_to_printer((dir_ / "a.pdf").string(), "Main_Printer", 1, "SINGLE");
    FAIL() << "no error without lp";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("'lp'"), std::string::npos) << e.what();
  }
}

// An answer of "no printers" from a server that is not there would let the setup page offer an empty list
// as if nothing were installed.
TEST_F(PlatformPrinters, UnreachableServerIsAnErrorNotAnEmptyListNorAHang) {
  const Socket closed(::socket(AF_INET, SOCK_STREAM, 0));
  const int closed_port = bound_loopback_port(closed, false);  // bound, never listening: refused
  const Socket silent(::socket(AF_INET, SOCK_STREAM, 0));
  const int silent_port = bound_loopback_port(silent, true);  // the kernel accepts; nobody ever answers

  const std::string servers[] = {
      (dir_ / "missing.sock").string(),
      "127.0.0.1:" + std::to_string(closed_port),
      "127.0.0.1:" + std::to_string(silent_port),
  };
  // The follower asks these every few seconds while the scheduler is down: nothing may leak either. A
  // silent server costs a time-out per ask, so only the list is asked of it.
  const std::pair<const char*, std::function<void()>> asks[] = {
      {"list", [] { platform_list_printers(); }},
      {"printer condition", [] { platform_printer_condition("Main_Printer"); }},
      {"job status", [] { platform_job_status("Main_Printer", 1); }},
  };
  for (const std::string& server : servers) {
    const ScopedEnv cups_server("CUPS_SERVER", server);
    for (const auto& [name, ask] : asks) {
      if (server == servers[2] && name != asks[0].first) continue;
      SCOPED_TRACE(server + ", " + name);
      try {
        ask();
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("'" + server + "'"), std::string::npos) << e.what();
      }
    }
  }
}

// An IPP answer with the given status and the two attributes every answer starts with.
std::string ipp_answer(std::uint16_t status, const std::string& request) {
  auto attribute = [](char tag, const std::string& name, const std::string& value) {
    return std::string{tag, 0, static_cast<char>(name.size())} + name +
           std::string{0, static_cast<char>(value.size())} + value;
  };
  std::string answer = {2, 0, static_cast<char>(status >> 8), static_cast<char>(status & 0xff)};
  answer += request.size() >= 8 ? request.substr(4, 4) : std::string(4, '\0');  // the request-id
  answer += '\x01';                                                             // operation attributes
  answer += attribute('\x47', "attributes-charset", "utf-8");
  answer += attribute('\x48', "attributes-natural-language", "en");
  answer += '\x03';  // end of attributes
  return answer;
}

// A loopback IPP server that answers every request with one status and no printer.
test_support::LoopbackServer fake_ipp_server(std::uint16_t status) {
  return test_support::LoopbackServer({{"/", {"POST"}, [status](Request& req) {
                                          Response r = text_response(ipp_answer(status, req.body));
                                          r.content_type = "application/ipp";
                                          return r;
                                        }}});
}

// libcups gives no destinations both for a server without queues and for a failed request.
TEST_F(PlatformPrinters, NoPrintersOnlyWhenTheServerSaysSo) {
  struct Case {
    std::uint16_t status;
    bool listed;
  };
  const Case cases[] = {
      {0x0000, true},   // successful-ok with no printer
      {0x0406, true},   // client-error-not-found: how CUPS answers when it has no queues
      {0x0401, false},  // client-error-forbidden
      {0x0500, false},  // server-error-internal-error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const auto server = fake_ipp_server(c.status);
    const ScopedEnv cups_server("CUPS_SERVER", server.address());
    if (c.listed) {
      EXPECT_EQ(std::vector<std::string>{}, platform_list_printers());
    } else {
      EXPECT_THROW(platform_list_printers(), std::runtime_error);
    }
  }
}

// Against the private CUPS server of scripts/cups-test-server.
class PlatformPrintersCups : public PlatformPrinters {
 protected:
  void SetUp() override {
    const char* server = std::getenv("TINTORA_CUPS_SERVER");
    if (!server || !*server)
      GTEST_SKIP()
          << "TINTORA_CUPS_SERVER is not set (scripts/test starts a private CUPS server and sets it)";
    server_ = server;
    PlatformPrinters::SetUp();
  }
  fs::path jobs_dir(const std::string& queue) const {
    return fs::path(server_).parent_path() / "jobs" / queue;
  }

  // The side file (key=value lines) of the job titled title in queue, once its document is in place. Other
  // tests may print to the same server, so the job is found by its title, which is the document's name.
  std::optional<std::map<std::string, std::string>> captured_job(const std::string& queue,
                                                                 const std::string& title) const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(jobs_dir(queue), ec)) {
      if (e.path().extension() != ".pdf" || e.path().filename().string()[0] == '.') continue;
      std::map<std::string, std::string> side{{"pdf", e.path().string()}};
      for (const auto& line : split_on(read_file(fs::path(e.path()).replace_extension(".txt")), '\n'))
        side[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
      if (side["title"] == title) return side;
    }
    return std::nullopt;
  }

  std::string server_;
};

TEST_F(PlatformPrintersCups, ListsBothQueuesInCupsOrder) {
  const ScopedEnv cups_server("CUPS_SERVER", server_);
  // libcups also lists IPP printers that Avahi finds on the network; without a bus it finds none.
  const ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent");
  EXPECT_EQ((std::vector<std::string>{"Color_Printer", "Jam_Printer", "Main_Printer", "Paper_Printer",
                                      "Reject_Printer", "Slow_Printer", "Stopped_Printer"}),
            list_printers());
}

TEST_F(PlatformPrintersCups, PrintReachesTheQueueWithCopiesAndSides) {
  const ScopedEnv cups_server("CUPS_SERVER", server_);
  struct Case {
    std::string queue;
    int copies;
    std::string duplex;
    bool two_sided;
  };
  const Case cases[] = {{"Main_Printer", 2, "DOUBLE", true}, {"Color_Printer", 1, "SINGLE", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    const std::string name = "printers test " + std::to_string(::getpid()) + " " + c.queue + ".pdf";
    write_file(dir_ / name, test_support::text_pdf(1));
    print_pdf_to_printer((dir_ / name).string(), c.queue, c.copies, c.duplex, "COLOR");

    std::optional<std::map<std::string, std::string>> job;
    ASSERT_TRUE(eventually([&] { return (job = captured_job(c.queue, name)).has_value(); }))
        << "no job reached " << jobs_dir(c.queue);
    EXPECT_EQ(read_file(dir_ / name), read_file((*job)["pdf"]));
    EXPECT_EQ(std::to_string(c.copies), (*job)["copies"]);
    const auto options = split_on((*job)["options"], ' ');
    EXPECT_EQ(c.two_sided, std::count(options.begin(), options.end(), "sides=two-sided-long-edge") == 1)
        << (*job)["options"];
  }
}

// The spooler's answer is read: a refusal is an error in its own words, an acceptance gives the job id,
// and the job's end is what the printer made of it.
TEST_F(PlatformPrintersCups, HandOffIsCheckedAndTheJobIsFollowedToItsEnd) {
  const ScopedEnv cups_server("CUPS_SERVER", server_);
  struct Case {
    std::string queue;
    std::string refusal;  // part of the error; empty: accepted
    SpoolerJobState end;
    std::string end_message;  // part of the job's message at its end
  };
  const Case cases[] = {
      {"Main_Printer", "", SpoolerJobState::completed, ""},
      {"Jam_Printer", "", SpoolerJobState::failed, "Paper jam"},
      {"Reject_Printer", "not accepting jobs", SpoolerJobState::unknown, ""},
      {"No_Such_Printer", "does not exist", SpoolerJobState::unknown, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    const std::string name = "followed " + std::to_string(::getpid()) + " " + c.queue + ".pdf";
    write_file(dir_ / name, test_support::text_pdf(1));
    if (!c.refusal.empty()) {
      try {
        print_pdf_to_printer((dir_ / name).string(), c.queue, 1, "SINGLE");
        ADD_FAILURE() << "the hand-off was not refused";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
      }
      continue;
    }
    const std::optional<int> id = print_pdf_to_printer((dir_ / name).string(), c.queue, 1, "SINGLE");
    ASSERT_TRUE(id.has_value());
    SpoolerJob job;
    EXPECT_TRUE(eventually([&] {
      job = spooler_job_status(c.queue, *id);
      return job.state == c.end;
    })) << "state "
        << static_cast<int>(job.state);
    EXPECT_NE(job.message.find(c.end_message), std::string::npos) << job.message;
  }
  EXPECT_EQ(SpoolerJobState::unknown, spooler_job_status("Main_Printer", 999999).state);
}

// A restart finds a job by the title its hand-off gave it, finished jobs included; a print system that
// does not answer is an error, never "not there".
TEST_F(PlatformPrintersCups, AJobIsFoundByItsTitle) {
  const ScopedEnv cups_server("CUPS_SERVER", server_);
  const std::string job_id = "find" + std::to_string(::getpid());
  write_file(dir_ / "titled.pdf", test_support::text_pdf(1));
  const std::optional<int> id = print_pdf_to_printer((dir_ / "titled.pdf").string(), "Main_Printer", 1,
                                                     "SINGLE", std::nullopt, spooler_job_title(job_id));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id, find_spooler_job("Main_Printer", job_id));
  EXPECT_TRUE(eventually(
      [&] { return spooler_job_status("Main_Printer", *id).state == SpoolerJobState::completed; }));
  EXPECT_EQ(id, find_spooler_job("Main_Printer", job_id));  // printed, still known
  EXPECT_EQ(std::nullopt, find_spooler_job("Main_Printer", job_id + "x"));
  EXPECT_EQ(std::nullopt, find_spooler_job("Color_Printer", job_id));
  EXPECT_EQ(std::nullopt, find_spooler_job("No_Such_Printer", job_id));
  const ScopedEnv down("CUPS_SERVER", (dir_ / "no-scheduler.sock").string());
  EXPECT_THROW(find_spooler_job("Main_Printer", job_id), std::runtime_error);
}

// A job created without its document (its sender killed in between) waits for it until the scheduler
// gives up on it; a cancel takes it out at once. A job that ended already, or that was never there, is
// no error; a scheduler that does not answer is.
TEST_F(PlatformPrintersCups, AJobLeftWithoutItsDocumentIsCancelled) {
  const ScopedEnv cups_server("CUPS_SERVER", server_);
  const std::string job_id = "half" + std::to_string(::getpid());
  const fs::path never_written = dir_ / "never-written";
  ASSERT_EQ(0, ::mkfifo(never_written.c_str(), 0600));
  // lp creates the job, then waits to open a pipe that nobody writes: the state a kill there leaves.
  SupervisedCommand command;
  command.argv = {find_on_path("lp"),    "-d", "Main_Printer", "-t", spooler_job_title(job_id),
                  never_written.string()};
  StartedProcess lp = start_supervised(command);
  std::optional<int> id;
  ASSERT_TRUE(eventually([&] { return (id = find_spooler_job("Main_Printer", job_id)).has_value(); }));
  EXPECT_TRUE(eventually([&] { return spooler_job_status("Main_Printer", *id).incoming; }));
  lp.process->kill();
  EXPECT_TRUE(spooler_job_status("Main_Printer", *id).incoming);  // its sender gone, it still waits
  platform_cancel_job("Main_Printer", *id);
  EXPECT_TRUE(
      eventually([&] { return spooler_job_status("Main_Printer", *id).state == SpoolerJobState::failed; }));
  EXPECT_NO_THROW(platform_cancel_job("Main_Printer", *id));
  EXPECT_NO_THROW(platform_cancel_job("Main_Printer", 999999));
  const ScopedEnv down("CUPS_SERVER", (dir_ / "no-scheduler.sock").string());
  EXPECT_THROW(platform_cancel_job("Main_Printer", *id), std::runtime_error);
}

TEST_F(PlatformPrintersCups, SlowPrinterKeepsTheJobPrintingUntilThePageIsOut) {
  const ScopedEnv cups_server("CUPS_SERVER", server_);
  write_file(dir_ / "slow.pdf", test_support::text_pdf(1));
  const std::optional<int> id =
      print_pdf_to_printer((dir_ / "slow.pdf").string(), "Slow_Printer", 2, "SINGLE");
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(
      eventually([&] { return spooler_job_status("Slow_Printer", *id).state == SpoolerJobState::printing; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(SpoolerJobState::printing, spooler_job_status("Slow_Printer", *id).state);
  write_file(jobs_dir("Slow_Printer") / (std::to_string(*id) + ".release"), "");
  EXPECT_TRUE(eventually(
      [&] { return spooler_job_status("Slow_Printer", *id).state == SpoolerJobState::completed; }));
}

TEST_F(PlatformPrintersCups, PrinterConditionInTheShopsWords) {
  const ScopedEnv cups_server("CUPS_SERVER", server_);
  struct Case {
    std::string queue;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"Main_Printer", {}},
      {"Stopped_Printer", {"Stopped: Out for service"}},
      {"Reject_Printer", {"Not accepting jobs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    EXPECT_EQ(c.words, printer_problem_words(printer_condition(c.queue)));
  }
  EXPECT_THROW(printer_condition("No_Such_Printer"), std::runtime_error);
}

TEST_F(PlatformPrinters, HandOffThatHangsOrFailsIsRefused) {
  struct Case {
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"echo 'lp: Destination \"X\" is not accepting jobs.' >&2; exit 1",
       "lp: Destination \"X\" is not accepting jobs."},
      {"exit 3", "'lp' failed with exit status 3"},
      {"sleep 30", "'lp' did not answer within 1 s"},
  };
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    write_file(bin / "lp", "#!/bin/sh\n" + c.script + "\n");
    fs::permissions(bin / "lp", fs::perms::owner_all);
    const auto start = std::chrono::steady_clock::now();
    try {
      platform_print({"lp", "-d", "X", "--", "a.pdf"}, std::chrono::seconds(1));
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.error, e.what());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

// CUPS leaves job-name out of its job list for some finished jobs; those are asked about one by one, and
// only while they could be newer than the newest job the list names.
TEST(PlatformPrintersText, TheNewestJobOfATitleCountsJobsListedWithoutTheirName) {
  const std::map<int, std::string> names = {{3, "t"}, {5, "t"}, {6, "other"}, {8, "t"}};
  struct Case {
    std::vector<ListedJob> listed;
    std::optional<int> found;
    std::vector<int> asked;
  };
  const Case cases[] = {
      {{{3, "t"}, {5, "t"}, {6, "other"}}, 5, {}},
      {{{3, "t"}, {5, std::nullopt}}, 5, {5}},
      {{{3, std::nullopt}, {6, std::nullopt}, {8, std::nullopt}}, 8, {8}},
      {{{3, std::nullopt}, {5, "t"}, {6, std::nullopt}}, 5, {6}},
      {{{6, std::nullopt}, {7, std::nullopt}}, std::nullopt, {7, 6}},
      {{}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    std::vector<int> asked;
    const auto name_of = [&](int id) -> std::optional<std::string> {
      asked.push_back(id);
      const auto it = names.find(id);
      return it == names.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(c.found, newest_job_named(c.listed, "t", name_of)) << testing::PrintToString(c.asked);
    EXPECT_EQ(c.asked, asked);
  }
}

TEST(PlatformPrintersText, SpoolerJobIdOfTheHandOffOutput) {
  struct Case {
    std::string output;
    std::optional<int> id;
  };
  const Case cases[] = {
      {"request id is Main_Printer-12 (1 file(s))", 12},
      {"request id is Front-Desk-7 (1 file(s))", 7},  // a queue name with dashes
      {"", std::nullopt},
      {"request id is Main_Printer- (1 file(s))", std::nullopt},
      {"request id is Q-99999999999 (1 file(s))", std::nullopt},  // out of range
  };
  for (const Case& c : cases) EXPECT_EQ(c.id, platform_spooler_job_id(c.output)) << c.output;
}

}  // namespace
}  // namespace tintora
