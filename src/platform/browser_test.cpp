/*
 * Runs open_in_browser with a shell script in place of xdg-open and checks, for set, empty and
 * unset display variables, whether the script was called and with which URL.
 */
#include "platform/browser.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "test_support.h"

namespace tintora {
namespace {

using test_support::eventually;
using test_support::read_file;

// Sets (or, given no value, removes) an environment variable for its lifetime and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied, because setenv and unsetenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class OpenInBrowser : public test_support::TempDir {};

// A stand-in xdg-open on PATH records the URL it was asked to open.
TEST_F(OpenInBrowser, AsksXdgOpenOnlyWhereThereIsADisplay) {
  const auto opener = file("xdg-open", "#!/bin/sh\necho \"$1\" >\"$(dirname \"$0\")/opened\"\n");
  ::chmod(opener.c_str(), 0755);
  // The test folder comes first, so the script wins over an installed xdg-open; the system folders
  // supply dirname.
  ScopedVariable search_path("PATH", dir_.string() + ":/usr/bin:/bin");
  const std::optional<std::string> none;
  const struct {
    std::optional<std::string> display, wayland;
    bool opens;
  } cases[] = {
      {none, none, false},
      {"", "", false},
      {":0", none, true},
      {none, "wayland-0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display.value_or("(unset)") + " / " + c.wayland.value_or("(unset)"));
    // Removes what the previous case recorded, which would otherwise pass for this one.
    std::filesystem::remove(path("opened"));
    ScopedVariable display("DISPLAY", c.display);
    ScopedVariable wayland("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(c.opens, open_in_browser("http://localhost:5001/admin/login"));
    if (c.opens) {
      // The script runs detached and may write after open_in_browser has returned, so the check is
      // repeated; echo adds the line break.
      EXPECT_TRUE(
          eventually([&] { return read_file(path("opened")) == "http://localhost:5001/admin/login\n"; }));
    } else {
      EXPECT_FALSE(std::filesystem::exists(path("opened")));
    }
  }
}

}  // namespace
}  // namespace tintora
