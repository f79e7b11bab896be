/*
 * Starts child processes through the Win32 API, either let go at once or kept under supervision. A
 * detached program is looked up on PATH, started and forgotten. A supervised one gets a pipe for
 * its output, its own environment block and a short list of handles to inherit; it is created
 * suspended, put in a job shared with the other supervised children, and only then resumed. The
 * caller receives two independent owners: one holds the process handle for waiting and ending, the
 * other the pipe's read end. Once the child's end is seen, exited_ remembers it for later calls.
 */
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/windows_support_win32.h"

namespace tintora {

namespace {

// The error_code overload keeps a missing or unreadable path from throwing: it just counts as no
// file. A directory gives false too.
bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// p itself, or p with ".exe" when p has no extension, whichever names a file.
std::filesystem::path existing_program(const std::filesystem::path& p) {
  if (is_file(p)) return p;
  // A dot in the name counts as an extension: "tool" is also tried as "tool.exe", but "tool-1.2"
  // has the extension ".2" and is tried only as it stands.
  if (!p.has_extension()) {
    auto with_exe = p;
    with_exe += L".exe";
    if (is_file(with_exe)) return with_exe;
  }
  return {};
}

std::wstring path_variable() {
  // With no buffer the call returns the size needed including the final NUL; the second call
  // returns the length without it. For "C:\a" that is 5, then 4, so the resize drops the NUL.
  const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) return L"";
  std::wstring value(n, L'\0');
  value.resize(GetEnvironmentVariableW(L"PATH", value.data(), n));
  return value;
}

// Tries the folders in PATH order and returns the first match, or an empty path. The current
// folder is not searched unless PATH lists it.
std::filesystem::path search_path(const std::wstring& program) {
  const std::wstring path = path_variable();
  size_t start = 0;
  // For "a;b" (size 3) start takes the values 0, 2 and then 4, which ends the loop. An empty PATH
  // makes one pass with an empty folder.
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring dir = path.substr(start, end - start);
    // An empty entry, as in "C:\a;;C:\b", would turn into a path relative to the current folder,
    // so it is skipped.
    if (!dir.empty()) {
      auto found = existing_program(std::filesystem::path(dir) / program);
      if (!found.empty()) return found;
    }
    start = end + 1;
  }
  return {};
}

// Sole owner of a Win32 handle. Both null and INVALID_HANDLE_VALUE mean "none", because
// CreateFileW reports failure with the latter and other calls with the former.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }

 private:
  HANDLE h_;
};

// Owns the attribute list passed to CreateProcessW. The list keeps a pointer to the vector's
// elements, not a copy, so the vector must outlive this object and must not grow meanwhile.
class AttributeList {
 public:
  // Lets the child inherit exactly these handles, whatever else is inheritable in this process.
  explicit AttributeList(std::vector<HANDLE>& inherited) {
    SIZE_T size = 0;
    // This first call is expected to fail: it only writes the number of bytes the list needs into
    // size.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size))
      throw std::runtime_error("InitializeProcThreadAttributeList: " + windows_error_text(GetLastError()));
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      // The error code is read before the cleanup can overwrite it. The list is deleted here
      // because a constructor that throws never gets its destructor run.
      const DWORD code = GetLastError();
      DeleteProcThreadAttributeList(list_);
      throw std::runtime_error("UpdateProcThreadAttribute: " + windows_error_text(code));
    }
  }
  ~AttributeList() { DeleteProcThreadAttributeList(list_); }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Makes keys for comparing variable names without case; the entries themselves keep their
// spelling.
std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// The "NAME=value" entries of this process's environment, without the names that extra replaces.
std::vector<std::wstring> inherited_entries(const std::vector<std::pair<std::wstring, std::wstring>>& extra) {
  std::vector<std::wstring> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  // The block is a run of NUL-terminated strings closed by an empty one, so each step skips the
  // text and its NUL.
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    const std::wstring entry(p);
    // Entries such as "=C:=C:\dir" start with '=': their name runs to the second one.
    const std::wstring name = upper(entry.substr(0, entry.find(L'=', 1)));
    // An extra "Path" therefore replaces an inherited "PATH" instead of standing beside it.
    const bool replaced =
        std::any_of(extra.begin(), extra.end(), [&](const auto& kv) { return upper(kv.first) == name; });
    if (!replaced) out.push_back(entry);
  }
  FreeEnvironmentStringsW(block);
  return out;
}

// The CREATE_UNICODE_ENVIRONMENT block: entries sorted by name without case, each ending in a NUL, and
// one more NUL at the end.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra_utf8) {
  std::vector<std::pair<std::wstring, std::wstring>> extra;
  for (const auto& [name, value] : extra_utf8) extra.emplace_back(to_wide(name), to_wide(value));
  std::vector<std::wstring> entries = inherited_entries(extra);
  for (const auto& [name, value] : extra) entries.push_back(name + L"=" + value);
  // The search for '=' starts at index 1, so "=C:=C:\dir" sorts under "=C:" and not under an empty
  // name.
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return upper(a.substr(0, a.find(L'=', 1))) < upper(b.substr(0, b.find(L'=', 1)));
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  // "A=1" and "B=2" become A=1, NUL, B=2, NUL, NUL.
  block.push_back(L'\0');
  return block;
}

// The job every supervised child joins. Its one handle is never closed: the OS closes it when this process
// ends, however it ends, and KILL_ON_JOB_CLOSE then ends every child (and what they started) with it.
HANDLE children_job() {
  // Created on first use, by one thread even when several arrive together. If the setup throws,
  // the static stays unset and the next call tries again.
  static const HANDLE job = [] {
    HANDLE h = CreateJobObjectW(nullptr, nullptr);
    if (!h) throw std::runtime_error("CreateJobObject: " + windows_error_text(GetLastError()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      const DWORD code = GetLastError();
      CloseHandle(h);
      throw std::runtime_error("SetInformationJobObject: " + windows_error_text(code));
    }
    return h;
  }();
  return job;
}

}  // namespace

void spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("spawn_detached: empty argument vector");
  // The lookup happens here, so CreateProcessW gets a full application path and does no search of
  // its own; argv[0] still reaches the child as the caller wrote it.
  const std::string program = find_on_path(argv[0]);
  if (program.empty())
    throw std::runtime_error("Cannot start '" + argv[0] + "': " + windows_error_text(ERROR_FILE_NOT_FOUND));

  const std::wstring application = to_wide(program);
  std::wstring command_line = to_wide(windows_command_line(argv));  // CreateProcessW may write to it
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // FALSE means the child inherits no handles. The null environment and folder give it this
  // process's own.
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info))
    throw std::runtime_error("Cannot start '" + argv[0] + "': " + windows_error_text(GetLastError()));
  // Windows keeps no zombie: closing our handles is all the reaping there is.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

std::string find_on_path(const std::string& program) {
  if (program.empty()) return "";
  try {
    const std::wstring wide = to_wide(program);
    // A colon counts as well, so a drive-relative name such as "C:tool" is not searched for on
    // PATH.
    const bool has_directory = wide.find_first_of(L"\\/:") != std::wstring::npos;
    const auto found = has_directory ? existing_program(wide) : search_path(wide);
    return found.empty() ? "" : to_utf8(found.wstring());
  } catch (const std::exception&) {
    return "";  // text that is no valid UTF-8 names no program
  }
}

StartedProcess start_supervised(const SupervisedCommand& command) {
  if (command.argv.empty()) throw std::invalid_argument("start_supervised: empty argument vector");
  const std::string& name = command.argv[0];
  // The code comes in as an argument, so it is fixed before building the message can change the
  // thread's last error.
  const auto fail = [&](DWORD code) {
    return std::runtime_error("Cannot start '" + name + "': " + windows_error_text(code));
  };

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_raw = nullptr, write_raw = nullptr;
  if (!CreatePipe(&read_raw, &write_raw, &inheritable, 0)) throw fail(GetLastError());
  Handle read_end(read_raw), write_end(write_raw);
  // CreatePipe made both ends inheritable, but the read end belongs to this process alone.
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  Handle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                OPEN_EXISTING, 0, nullptr));
  if (null_input.get() == INVALID_HANDLE_VALUE) throw fail(GetLastError());

  // Standard output and error share the one write end, so two handles serve three streams. With
  // the attribute list in force, a handle missing here would not reach the child.
  std::vector<HANDLE> inherited = {null_input.get(), write_end.get()};
  AttributeList attributes(inherited);
  STARTUPINFOEXW startup{};
  // The size of the extended structure, as EXTENDED_STARTUPINFO_PRESENT requires.
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = write_end.get();
  startup.StartupInfo.hStdError = write_end.get();
  startup.lpAttributeList = attributes.get();

  // A relative name is resolved against this process's current folder, not against working_dir,
  // and PATH is not consulted.
  const std::wstring application = std::filesystem::absolute(to_wide(name)).wstring();
  std::wstring command_line = to_wide(windows_command_line(command.argv));  // CreateProcessW may write to it
  std::wstring environment = environment_block(command.extra_env);
  const std::wstring folder = command.working_dir.empty() ? L"" : command.working_dir.wstring();
  // Fetched before the child exists, so a failure to make the job leaves no process to clean up.
  const HANDLE job = children_job();
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so nothing it starts escapes the job.
  if (!CreateProcessW(
          application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
          CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
          environment.data(), folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info))
    throw fail(GetLastError());
  // The child is still suspended and has run none of its code. Outside the job it could outlive
  // this process, so it is ended instead of resumed.
  if (!AssignProcessToJobObject(job, info.hProcess)) {
    const DWORD code = GetLastError();
    TerminateProcess(info.hProcess, 1);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    throw fail(code);
  }
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  StartedProcess started;
  // The process handle passes to the SupervisedProcess, which closes it. While it is open, Windows
  // does not give the pid to another process.
  started.process.reset(new SupervisedProcess(static_cast<int>(info.dwProcessId),
                                              reinterpret_cast<std::intptr_t>(info.hProcess)));
  // release() empties the local owner, so the read end is not closed on return.
  started.output.reset(new ProcessOutput(reinterpret_cast<std::intptr_t>(read_end.release())));
  return started;  // write_end closes here: the child's copy is then the only writer
}

ProcessOutput::~ProcessOutput() {
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Blocks until there is output and returns at most 4096 bytes. A piece may stop in the middle of a
// line or a UTF-8 character; an empty string means the end, nothing else.
std::string ProcessOutput::read_some() {
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    if (ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, sizeof buffer, &n, nullptr)) {
      if (n > 0) return std::string(buffer, n);
      continue;  // a writer's zero-length write
    }
    const DWORD code = GetLastError();
    // Reported once every write handle is closed. A helper that inherited the child's output keeps
    // the pipe open, so the end may come well after the child's own.
    if (code == ERROR_BROKEN_PIPE) return "";
    throw std::runtime_error("Cannot read a child's output: " + windows_error_text(code));
  }
}

// Closing the handle does not end a running child; it stays in the job.
SupervisedProcess::~SupervisedProcess() {
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

namespace {

// Meant for a process that has ended, since a running one yields STILL_ACTIVE as its code. Gives
// -1 when the OS refuses to tell.
int exit_code_of(std::intptr_t handle) {
  DWORD code = 0;
  return GetExitCodeProcess(reinterpret_cast<HANDLE>(handle), &code) ? static_cast<int>(code) : -1;
}

}  // namespace

bool SupervisedProcess::has_exited() {
  // A zero timeout makes this a poll that never blocks. The exit code is stored in the same step
  // as the flag.
  if (!exited_ && WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0) != WAIT_TIMEOUT) {
    exited_ = true;
    exit_code_ = exit_code_of(handle_);
  }
  return exited_;
}

void SupervisedProcess::terminate() {
  if (has_exited()) return;
  // Ends the child without letting it clean up, with exit code 1, and leaves processes it started
  // alone. The call may return before the child is gone.
  if (!TerminateProcess(reinterpret_cast<HANDLE>(handle_), 1))
    throw std::runtime_error("Cannot terminate process " + std::to_string(pid_) + ": " +
                             windows_error_text(GetLastError()));
}

bool SupervisedProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (exited_) return true;
  const DWORD rc =
      WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), static_cast<DWORD>(timeout.count()));
  if (rc == WAIT_FAILED)
    throw std::runtime_error("Cannot wait for process " + std::to_string(pid_) + ": " +
                             windows_error_text(GetLastError()));
  // A timeout leaves the flag false, so the caller can wait again.
  exited_ = rc == WAIT_OBJECT_0;
  if (exited_) exit_code_ = exit_code_of(handle_);
  return exited_;
}

// Adds to terminate() a wait without limit, so the child has ended on return. For one that ended
// earlier the wait returns at once; if terminate() throws, there is no wait.
void SupervisedProcess::kill() {
  terminate();
  WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), INFINITE);
  exited_ = true;
}

bool kill_leftover(int, const std::function<bool(const std::vector<std::string>&)>&,
                   std::chrono::milliseconds) {
  return false;  // the job object ended every child with the process that started it
}

}  // namespace tintora
