// libFuzzer target: whatever name a client sends, safe_file_name gives a plain name that stays directly
// inside the folder it is joined to. Built and run by scripts/fuzz.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/file_utils.h"

namespace {

namespace fs = std::filesystem;

// Upper-case stems without extension, the form is_device_name brings a name to before comparing.
constexpr std::string_view DEVICE_NAMES[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM0", "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT0", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

// The abort is what libFuzzer records as a crash, keeping the input that caused it. The input may
// hold any bytes, so only its size is printed.
[[noreturn]] void fail(const char* property, std::string_view input, const std::string& safe) {
  std::fprintf(stderr, "safe_file_name property broken: %s\ninput (%zu bytes) -> \"%s\"\n", property,
               input.size(), safe.c_str());
  std::abort();
}

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

bool is_device_name(const std::string& name) {
  // Only the part before the first dot counts: "con.tar.gz" gives "con", then "CON", a match.
  // Without a dot, find returns npos and substr takes the whole name.
  std::string stem = name.substr(0, name.find('.'));
  // toupper is undefined for negative values, which a plain char may hold, hence the cast.
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view device : DEVICE_NAMES)
    if (stem == device) return true;
  return false;
}

// The name a caller would keep as it is: allowed characters only, nothing to strip, no device, short.
bool already_plain(std::string_view name) {
  if (name.empty() || name.size() > tintora::MAX_SAFE_NAME_LENGTH) return false;
  for (char c : name)
    if (!allowed(c)) return false;
  const std::string_view edge = "._";
  if (edge.find(name.front()) != std::string_view::npos || edge.find(name.back()) != std::string_view::npos)
    return false;
  return !is_device_name(std::string(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The fuzzer's bytes have no terminating NUL; the explicit size also keeps NULs inside the
  // input.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string safe = tintora::safe_file_name(input);

  if (safe.size() > tintora::MAX_SAFE_NAME_LENGTH) fail("too long", input, safe);
  for (char c : safe)
    if (!allowed(c)) fail("character outside [A-Za-z0-9_.-] (a separator, a drive colon, ...)", input, safe);
  if (safe == "." || safe == "..") fail("a directory name", input, safe);
  // An empty result is accepted, but front and back need at least one character.
  if (!safe.empty() &&
      (safe.front() == '.' || safe.front() == '_' || safe.back() == '.' || safe.back() == '_'))
    fail("leading or trailing dot or underscore", input, safe);
  if (is_device_name(safe)) fail("a Windows device name", input, safe);
  if (!safe.empty()) {
    const fs::path folder = "/srv/tintora/data/uploads";
    // Both the bare name and one behind a 36-character id and underscore must stay inside.
    for (const std::string& stored : {safe, "0b3f5c2e-4d1a-4f6e-9a7b-1c2d3e4f5a6b_" + safe}) {
      // Resolved purely as text, so the folder need not exist: a stored ".." would end in
      // /srv/tintora/data and fail the parent check.
      const fs::path joined = (folder / stored).lexically_normal();
      if (joined.parent_path() != folder || joined.filename() != stored)
        fail("leaves its folder", input, safe);
    }
  }
  if (tintora::safe_file_name(safe) != safe) fail("not stable: a second pass changes it", input, safe);
  // Holds only for names already_plain accepts; an empty input is not among them.
  if (already_plain(input) && safe != input) fail("a plain name was changed", input, safe);
  return 0;
}
