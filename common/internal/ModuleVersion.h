#pragma once
// The version cache of the module (library or executable) that holds this code, filled on first use.
// There are no version resources on this platform: the versions are the build's own numbers.
#include <string>

#include "platform/win/WinTypes.h"

namespace kel {

struct ModuleVersion {
  std::u16string fileName;  // the module's own file name, at most 128 characters
  DWORD fileVersionMS = 0;  // major << 16 | minor
  DWORD fileVersionLS = 0;  // build << 16 | revision
  DWORD productVersionMS = 0;
  DWORD productVersionLS = 0;
};

// Per module: the cache lives in the binary this static library is linked into. Thread-safe.
[[gnu::visibility("hidden")]] const ModuleVersion& ThisModuleVersion();

// Splits the two halves of a version into its four parts.
constexpr void SplitVersion(DWORD ms, DWORD ls, WORD* major, WORD* minor, WORD* build, WORD* revision) {
  *major = HIWORD(ms);
  *minor = LOWORD(ms);
  *build = HIWORD(ls);
  *revision = LOWORD(ls);
}

}  // namespace kel
