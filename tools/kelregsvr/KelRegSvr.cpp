// kelregsvr [--machine] [-u] LIBRARY: calls a component library's DllRegisterServer (or, with -u,
// DllUnregisterServer), in the user's registry or, with --machine (root only), the machine's.
// Exit status: 0 done, 1 the call failed, 2 usage, 3 the library will not load (or is not a complete shared
// object), 4 it lacks the export (kUsage says so too).
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <filesystem>
#include <string>

#include "platform/com/ClassFactory.h"
#include "platform/com/ComponentLibrary.h"
#include "platform/com/HResult.h"
#include "platform/com/Registrar.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"
#include "tools/cli/CommandLine.h"

namespace {

constexpr char kUsage[] =
    "usage: kelregsvr [--machine] [-u] LIBRARY\n"
    "Registers the component library LIBRARY (its DllRegisterServer), or with -u unregisters it\n"
    "(DllUnregisterServer). A bare file name is the one in the current folder.\n"
    "  -u, /u     unregister\n"
    "  --machine  in the machine's registry instead of the user's (root only)\n"
    "  --help  --version\n"
    "Exit status: 0 done, 1 the call failed, 2 usage, 3 the library will not load (or is not a complete\n"
    "shared object), 4 it lacks the export.\n";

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
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return kel::cli::PrintHelp("kelregsvr", kUsage);
    if (arg == "--version") return kel::cli::PrintVersion("kelregsvr");
    if (arg == "-u" || arg == "/u") {
      unregister = true;
    } else if (arg == "--machine") {
      machine = true;
    } else if (!library && !arg.starts_with("-")) {
      library = argv[i];
    } else {
      std::string why = arg.starts_with("-") ? "unknown option " + std::string(arg) : "one library only";
      return kel::cli::UsageError("kelregsvr", why, kUsage);
    }
  }
  if (!library) return kel::cli::UsageError("kelregsvr", "a library is needed", kUsage);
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
