#include "core/office_converter.h"

#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/logging.h"
#include "base/paths.h"
#include "core/office_formats.h"
#include "core/pdf_document.h"
#include "crash.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/threads.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const Logger LOG("core.office_converter");

// LibreOffice's own switches, in every profile: a customer's document is not ours to execute, and it
// may read nothing but itself. The macro level "very high" trusts only signed macros from trusted folders
// (there are none); links (Writer: 0, Calc: 1 = never) are not updated; images linked from a document
// outside the trusted folders are not loaded; formulas keep their stored results (1 = never recalculate).
struct ProfileSwitch {
  const char* path;
  const char* name;
  const char* value;
};
constexpr ProfileSwitch PROFILE_SWITCHES[] = {
    {"/org.openoffice.Office.Common/Security/Scripting", "MacroSecurityLevel", "3"},
    {"/org.openoffice.Office.Common/Security/Scripting", "DisableMacrosExecution", "true"},
    {"/org.openoffice.Office.Common/Security/Scripting", "BlockUntrustedRefererLinks", "true"},
    {"/org.openoffice.Office.Writer/Content/Update", "Link", "0"},
    {"/org.openoffice.Office.Calc/Content/Update", "Link", "1"},
    {"/org.openoffice.Office.Calc/Formula/Load", "OOXMLRecalcMode", "1"},
    {"/org.openoffice.Office.Calc/Formula/Load", "ODFRecalcMode", "1"},
};

// One switch as LibreOffice itself writes it, so that its rewrite of the file can be checked for it.
std::string switch_item(const ProfileSwitch& s) {
  return std::string("<item oor:path=\"") + s.path + "\"><prop oor:name=\"" + s.name +
         "\" oor:op=\"fuse\"><value>" + s.value + "</value></prop></item>";
}

std::string profile_settings_text() {
  std::string out =
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      "\n"
      R"(<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)"
      "\n";
  for (const ProfileSwitch& s : PROFILE_SWITCHES) out += switch_item(s) + "\n";
  return out + "</oor:items>\n";
}
// Linux confines soffice (no network, only its own files and the document's); Windows has no such tool.
const bool SANDBOX_REQUIRED = std::string_view(platform_name()) == "linux";
constexpr milliseconds SANDBOX_CHECK_TIMEOUT{30000};
// soffice's messages only go into our log; a chatty one must not grow without bound.
constexpr std::size_t MAX_OUTPUT_BYTES = 16 * 1024;
// After the process (group) has ended, the pipe closes at once; this only bounds a helper that left it.
constexpr milliseconds OUTPUT_DRAIN_WAIT{2000};

struct Shared {
  Mutex mutex;
  OfficeSettings settings GUARDED_BY(mutex);
};
Shared& shared() {
  static Shared s;
  return s;
}

// At most max_running soffice processes at once; the others wait here in turn.
class Turns {
 public:
  void acquire(unsigned limit) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (running_ >= limit) freed_.wait(mutex_);
    ++running_;
  }
  void release() EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      --running_;
    }
    freed_.notify_one();
  }

 private:
  Mutex mutex_;
  CondVar freed_;
  unsigned running_ GUARDED_BY(mutex_) = 0;
};
Turns& turns() {
  static Turns t;
  return t;
}

class Turn {
 public:
  explicit Turn(unsigned limit) { turns().acquire(limit); }
  ~Turn() { turns().release(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
};

unsigned running_limit(const OfficeSettings& s) {
  if (s.max_running) return s.max_running;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores ? cores : 1;
}

fs::path work_root(const fs::path& configured) {
  return configured.empty() ? fs::temp_directory_path() : configured;
}

// A folder removed with everything in it when it goes out of scope.
class TempFolder {
 public:
  TempFolder(const fs::path& parent, const std::string& prefix)
      : path_(work_root(parent) / (prefix + uuid4())) {
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// soffice's output, read on a thread of its own so a full pipe never stalls the conversion.
struct OutputCollector {
  Mutex mutex;
  CondVar ended;
  std::string text GUARDED_BY(mutex);
  bool done GUARDED_BY(mutex) = false;
};

std::shared_ptr<OutputCollector> collect_output(std::unique_ptr<ProcessOutput> output) {
  auto collector = std::make_shared<OutputCollector>();
  std::thread([collector, out = std::shared_ptr<ProcessOutput>(std::move(output))] {
    set_thread_name("office-output");
    try {
      for (std::string chunk = out->read_some(); !chunk.empty(); chunk = out->read_some()) {
        MutexLock lock(collector->mutex);
        if (collector->text.size() < MAX_OUTPUT_BYTES) collector->text += chunk.substr(0, MAX_OUTPUT_BYTES);
      }
    } catch (...) {  // a read error ends the copy; the conversion is judged by its PDF
    }
    MutexLock lock(collector->mutex);
    collector->done = true;
    collector->ended.notify_all();
  }).detach();
  return collector;
}

std::string collected(OutputCollector& c) {
  const auto deadline = std::chrono::steady_clock::now() + OUTPUT_DRAIN_WAIT;
  MutexLock lock(c.mutex);
  while (!c.done && c.ended.wait_until(c.mutex, deadline)) {
  }
  return c.text;
}

struct RunResult {
  bool timed_out = false;
  std::string output;
};

// Runs soffice to its end (inside the sandbox, where s has one), or kills its process group at the
// time-out.
RunResult run_office(const std::vector<std::string>& argv, const fs::path& work, const OfficeSettings& s,
                     milliseconds timeout) {
  SupervisedCommand command{
      s.sandbox.empty() ? argv : sandboxed_command(s.sandbox, s.sandbox_view, work, argv),
      work,
      {{"TMPDIR", utf8_text(work)}, {"TMP", utf8_text(work)}, {"TEMP", utf8_text(work)}}};
  StartedProcess started = start_supervised(command);
  auto output = collect_output(std::move(started.output));
  RunResult result;
  if (!started.process->wait_for_exit(timeout)) {
    result.timed_out = true;
    started.process->kill();
  }
  result.output = collected(*output);
  return result;
}

std::string seconds_text(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " seconds";
  return std::to_string(d.count()) + " ms";
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + utf8_text(path));
}

bool has_every_switch(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const ProfileSwitch& s : PROFILE_SWITCHES)
    if (content.find(switch_item(s)) == std::string::npos) return false;
  return true;
}

// The profile every conversion starts from: made once per process by a first soffice start, so each
// conversion copies a ready profile instead of paying for a new one. Removed at exit.
class ProfileTemplate {
 public:
  fs::path get(const OfficeSettings& s) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (ready_ && program_ == s.program && folder_->path().parent_path() == work_root(s.work_dir))
      return folder_->path() / "profile";
    folder_.reset();  // a failed or stale attempt
    ready_ = false;
    auto folder = std::make_unique<TempFolder>(s.work_dir, "tintora-office-profile-");
    const fs::path profile = folder->path() / "profile";
    const fs::path settings_file = profile / "user" / "registrymodifications.xcu";
    write_file(settings_file, office_profile_settings());
    // A first conversion, not just a start: soffice finishes setting up a profile (extension registries,
    // caches) only once it has loaded a document, and every copy would pay for that again.
    const fs::path sample = folder->path() / "sample.txt";
    write_file(sample, "sample\n");
    const RunResult run = run_office(
        office_command(s.program, file_url(profile), "writer_pdf_Export", sample, folder->path(), 1),
        folder->path(), s, s.timeout);
    if (run.timed_out)
      throw std::runtime_error("LibreOffice did not start within " + seconds_text(s.timeout));
    // soffice rewrites this file as it ends; the switches must survive that.
    if (!has_every_switch(settings_file)) write_file(settings_file, office_profile_settings());
    static std::once_flag hook;
    std::call_once(hook, [this] {
      add_exit_hook([this] {
        MutexLock lock(mutex_);
        folder_.reset();
      });
    });
    folder_ = std::move(folder);
    program_ = s.program;
    ready_ = true;
    return profile;
  }

 private:
  Mutex mutex_;
  std::unique_ptr<TempFolder> folder_ GUARDED_BY(mutex_);
  fs::path program_ GUARDED_BY(mutex_);
  bool ready_ GUARDED_BY(mutex_) = false;
};
ProfileTemplate& profile_template() {
  static ProfileTemplate t;
  return t;
}

// A refusal: the customer's text, and what goes into the log beside it.
struct Refusal {
  std::string message;
  std::string detail;
};

void link_or_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to);
}

// Moves the checked PDF to its place complete: a reader of the uploads folder never sees part of it.
void move_into_place(const fs::path& pdf, const fs::path& output_path) {
  std::error_code ec;
  fs::rename(pdf, output_path, ec);
  if (!ec) return;
  fs::path part = output_path;
  part += ".part";
  try {
    fs::copy_file(pdf, part, fs::copy_options::overwrite_existing);
    fs::rename(part, output_path);
  } catch (...) {
    fs::remove(part, ec);
    throw;
  }
}

std::optional<Refusal> convert(const fs::path& source, const OfficeFormat& format,
                               const fs::path& output_path, const OfficeSettings& s, int& pages) {
  if (s.sandbox.empty() && SANDBOX_REQUIRED)
    return Refusal{"Office documents cannot be converted here.", "LibreOffice is never run unconfined"};
  const Turn turn(running_limit(s));
  const fs::path profile = profile_template().get(s);
  const TempFolder work(s.work_dir, "tintora-office-");
  fs::copy(profile, work.path() / "profile", fs::copy_options::recursive);
  const fs::path input = work.path() / ("document" + std::string(format.extension));
  link_or_copy(source, input);
  const fs::path out_dir = work.path() / "out";
  fs::create_directories(out_dir);
  const RunResult run = run_office(office_command(s.program, file_url(work.path() / "profile"),
                                                  format.pdf_filter, input, out_dir, s.max_pages),
                                   work.path(), s, s.timeout);
  if (run.timed_out)
    return Refusal{"Converting the document took longer than " + seconds_text(s.timeout) +
                       ", so it was stopped. Try a smaller document, or save it as PDF and upload that.",
                   "killed at the time-out"};
  const fs::path pdf = out_dir / "document.pdf";
  if (!fs::exists(pdf))
    return Refusal{"The document could not be opened. It may be damaged or protected by a password.",
                   "no PDF was written: " + run.output};
  try {
    pages = count_pages(utf8_text(pdf));
  } catch (const std::exception& e) {
    return Refusal{"The document could not be converted to a readable PDF.", e.what()};
  }
  if (pages > s.max_pages)
    return Refusal{"The document has more than " + std::to_string(s.max_pages) + " pages; at most " +
                       std::to_string(s.max_pages) + " pages can be printed from one file.",
                   "too many pages"};
  if (pages < 1) return Refusal{"The document has no pages to print.", "no pages"};
  move_into_place(pdf, output_path);
  return std::nullopt;
}

OfficeConversion refused(const fs::path& source, const std::string& message, const std::string& detail) {
  LOG.error("Office conversion failed for " + utf8_text(source) + ": " + message + " (" + detail + ")");
  OfficeConversion result;
  result.error = message;
  return result;
}

}  // namespace

void set_office_settings(const OfficeSettings& settings) {
  Shared& s = shared();
  MutexLock lock(s.mutex);
  s.settings = settings;
}

OfficeSettings office_settings() {
  Shared& s = shared();
  MutexLock lock(s.mutex);
  return s.settings;
}

bool office_conversion_available() {
  return !office_settings().program.empty();
}

std::string_view office_profile_settings() {
  static const std::string text = profile_settings_text();
  return text;
}

std::string prepare_office_sandbox(OfficeSettings& s) {
  if (!SANDBOX_REQUIRED) return "";
  try {
    s.sandbox = utf8_path(find_on_path("bwrap"));
    if (s.sandbox.empty())
      return "bubblewrap (bwrap) is not installed, and LibreOffice is never run without it";
    const fs::path install = office_install_folder(s.program);
    // The work folder lies in the server's data: a LibreOffice folder around it would show the database.
    const fs::path work = work_root(s.work_dir);
    if (relative_inside(install, work) || relative_inside(work, install) ||
        fs::weakly_canonical(work) == fs::weakly_canonical(install))
      return "LibreOffice's folder " + utf8_text(install) +
             " holds the server's files, which it must not see";
    s.sandbox_view = office_sandbox_view(s.program);
    const TempFolder probe(s.work_dir, "tintora-office-check-");
    const RunResult run = run_office({utf8_text(s.program), "--version"}, probe.path(), s,
                                     std::min<milliseconds>(s.timeout, SANDBOX_CHECK_TIMEOUT));
    if (!run.timed_out && run.output.find("LibreOffice") != std::string::npos) return "";
    std::string words = run.output.substr(0, run.output.find('\n'));
    if (run.timed_out) words = "no answer within " + seconds_text(SANDBOX_CHECK_TIMEOUT);
    return "LibreOffice cannot be started inside its sandbox (" + (words.empty() ? "no output" : words) + ")";
  } catch (const std::exception& e) {
    return std::string("LibreOffice cannot be started inside its sandbox (") + e.what() + ")";
  }
}

void clear_office_work_folder(const fs::path& work_dir) {
  std::error_code ec;
  fs::remove_all(work_dir, ec);
  if (ec) LOG.warning("Cannot empty " + utf8_text(work_dir) + ": " + ec.message());
  fs::create_directories(work_dir, ec);
}

std::string file_url(const fs::path& path) {
  const std::u8string generic = path.generic_u8string();
  std::string text(generic.begin(), generic.end());
  if (text.size() >= 2 && text[1] == ':') text = "/" + text;  // C:/x -> /C:/x
  static const char* HEX = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::vector<std::string> office_command(const fs::path& program, const std::string& profile_url,
                                        std::string_view pdf_filter, const fs::path& input,
                                        const fs::path& out_dir, int max_pages) {
  // Exporting one page past the limit is enough to refuse a longer document without writing all of it.
  const std::string filter = "pdf:" + std::string(pdf_filter) +
                             R"(:{"PageRange":{"type":"string","value":"1-)" + std::to_string(max_pages + 1) +
                             R"("}})";
  return {utf8_text(program), "-env:UserInstallation=" + profile_url,
          "--headless",       "--invisible",
          "--nologo",         "--norestore",
          "--nodefault",      "--nolockcheck",
          "--convert-to",     filter,
          "--outdir",         utf8_text(out_dir),
          utf8_text(input)};
}

OfficeConversion convert_office_to_pdf(const fs::path& source, std::string_view extension,
                                       const fs::path& output_path) {
  try {
    const OfficeSettings s = office_settings();
    if (s.program.empty())
      return refused(source, "Office documents cannot be converted here.", "no LibreOffice");
    const OfficeFormat* format = nullptr;
    for (const auto& f : office_formats())
      if (f.extension == extension) format = &f;
    if (!format) return refused(source, "The file is not an office document.", std::string(extension));
    OfficeConversion result;
    if (auto refusal = convert(source, *format, output_path, s, result.pages))
      return refused(source, refusal->message, refusal->detail);
    result.success = true;
    return result;
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove(output_path, ec);
    try {
      return refused(source, "The document could not be converted.", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  OfficeConversion result;
  result.error = "The document could not be converted.";
  return result;
}

}  // namespace tintora
