/*
 * Reads an environment variable as a whole number of milliseconds, falling back to the caller's
 * default and warning once per variable name.
 */
#include "platform/win/TimeSetting.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace kel::win {

DWORD MillisecondsSetting(const char* variable, DWORD defaultMs) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return defaultMs;
  DWORD value = 0;
  const char* end = text + std::strlen(text);
  auto [stop, error] = std::from_chars(text, end, value);
  // The second test refuses trailing text such as 12x; from_chars itself reports signs, leading
  // spaces and overflow.
  if (error == std::errc() && stop == end) return value;
  static std::mutex mutex;
  static std::set<std::string> told;
  std::lock_guard lock(mutex);
  if (told.insert(variable).second) {
    std::fprintf(stderr, "%s=%s is not a number of milliseconds: using %lu\n", variable, text,
                 static_cast<unsigned long>(defaultMs));
  }
  return defaultMs;
}

}  // namespace kel::win
