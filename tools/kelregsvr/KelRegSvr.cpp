// kelregsvr [--machine] [-u] LIBRARY: calls a component library's DllRegisterServer (or, with -u,
// DllUnregisterServer), in the user's registry or, with --machine (root only), the machine's.
// Exit status: 0 done, 1 the call failed, 2 usage, 3 the library will not load (or is not a complete shared
// object), 4 it lacks the export.
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/com/ClassFactory.h"
#include "platform/com/ComponentLibrary.h"
#include "platform/com/HResult.h"
#include "platform/com/Registrar.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: kelregsvr [--machine] [-u] LIBRARY\n");
  return 2;
}

// The export when the library defines it itself, not one of the libraries it links to.
void* OwnExport(void* handle, const char* name) {
  void* symbol = dlsym(handle, name);
  Dl_info info{};
  struct link_map* map = nullptr;
  if (!symbol || !dladdr(symbol, &info) || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return nullptr;
  return info.dli_fbase == reinterpret_cast<void*>(map->l_addr) ? symbol : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  bool machine = false;
  const char* library = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-u") == 0 || std::strcmp(argv[i], "/u") == 0) {
      unregister = true;
    } else if (std::strcmp(argv[i], "--machine") == 0) {
      machine = true;
    } else if (!library && argv[i][0] != '-') {
      library = argv[i];
    } else {
      return Usage();
    }
  }
  if (!library) return Usage();
  if (std::string why; machine && !kel::win::UseMachineRegistry(&why)) {
    std::fprintf(stderr, "kelregsvr: %s\n", why.c_str());
    return 1;
  }

  // A bare file name means the one in the current folder, as the original tool does; dlopen would search the
  // system's library path instead.
  std::error_code ec;
  std::string path = std::filesystem::absolute(library, ec).lexically_normal().string();
  if (ec) path = library;
  void* handle = nullptr;
  std::u16string why;
  if (HRESULT hr = kel::com::OpenComponentLibrary(path, &handle, &why); FAILED(hr)) {
    std::fprintf(stderr, "kelregsvr: %s (%s)\n", kel::ToUtf8(why).c_str(), kel::DescribeHResult(hr).c_str());
    return 3;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto function = reinterpret_cast<PFN_DllRegisterServer>(OwnExport(handle, entry));
  if (!function) {
    std::fprintf(stderr, "kelregsvr: %s does not export %s\n", path.c_str(), entry);
    return 4;
  }
  HRESULT hr = function();
  if (FAILED(hr)) {
    std::fprintf(stderr, "kelregsvr: %s in %s failed: %s\n", entry, path.c_str(), kel::DescribeHResult(hr).c_str());
    std::u16string detail = kel::com::LastRegistrarError();
    if (!detail.empty()) std::fprintf(stderr, "kelregsvr: %s\n", kel::ToUtf8(detail).c_str());
    if (std::string problem = kel::win::RegistryProblem(); !problem.empty()) {
      std::fprintf(stderr, "kelregsvr: %s\n", problem.c_str());
    }
    return 1;
  }
  std::printf("%s in %s succeeded.\n", entry, path.c_str());
  return 0;
}
