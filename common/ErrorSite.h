#pragma once
// Where an error was raised: the source file name without its directory, computed at compile time, and the
// line. A defaulted KelSite parameter records the caller's position.
#include <source_location>

namespace kel {

namespace detail {
consteval const char* FileNameOf(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}
}  // namespace detail

struct KelSite {
  const char* file;  // static storage: a part of the compiler's file-name literal
  int line;

  consteval KelSite(std::source_location where = std::source_location::current())
      : file(detail::FileNameOf(where.file_name())), line(static_cast<int>(where.line())) {}
};

}  // namespace kel
