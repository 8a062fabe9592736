/*
 * Builds the module's version record once, from the build's version macros and the file name the
 * dynamic loader reports, and returns the same object on later calls.
 */
#include "common/internal/ModuleVersion.h"

#include <dlfcn.h>

#include <filesystem>

#include "platform/win/Text.h"

#ifndef KEL_VERSION_MAJOR
#error "the build defines KEL_VERSION_MAJOR, _MINOR, _BUILD and _REVISION"
#endif

namespace kel {

namespace {

std::u16string OwnFileName() {
  Dl_info info{};
  // The address of a function in this binary makes dladdr name the library holding this code, not
  // necessarily the main executable.
  if (!dladdr(reinterpret_cast<void*>(&ThisModuleVersion), &info) || !info.dli_fname) return {};
  std::u16string name = ToUtf16(std::filesystem::path(info.dli_fname).filename().string());
  if (name.size() > 128) name.resize(128);
  return name;
}

}  // namespace

const ModuleVersion& ThisModuleVersion() {
  static const ModuleVersion cache = [] {
    ModuleVersion v;
    v.fileName = OwnFileName();
    // Version 2.5 packs to 0x00020005.
    v.fileVersionMS = (DWORD{KEL_VERSION_MAJOR} << 16) | DWORD{KEL_VERSION_MINOR};
    v.fileVersionLS = (DWORD{KEL_VERSION_BUILD} << 16) | DWORD{KEL_VERSION_REVISION};
    v.productVersionMS = v.fileVersionMS;
    v.productVersionLS = v.fileVersionLS;
    return v;
  }();
  return cache;
}

}  // namespace kel
