#pragma once
// Where an error was raised: the source file and the line. A defaulted KelSite parameter records the caller's
// position (the compiler's builtins, which every compiler in use evaluates at the outermost call).

namespace kel {

struct KelSite {
  const char* path;  // the compiler's file-name literal: static storage
  int line;

  constexpr KelSite(const char* path = __builtin_FILE(), int line = __builtin_LINE()) : path(path), line(line) {}

  // The file name without its directory. Worked out only when an error is made, so a site that raises
  // nothing costs two words.
  constexpr const char* FileName() const {
    const char* name = path;
    for (const char* p = path; *p; ++p)
      if (*p == '/' || *p == '\\') name = p + 1;
    return name;
  }
};

}  // namespace kel
