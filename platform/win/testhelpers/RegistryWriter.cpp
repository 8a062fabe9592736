// Test helper: registers COUNT keys under HKCU\Stress\PREFIX, one transaction each, reading between writes,
// so that two of them running at once exercise the registry's sharing between processes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/win/Registry.h"
#include "platform/win/Text.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PREFIX COUNT\n", argv[0]);
    return 2;
  }
  std::u16string prefix = kel::ToUtf16(argv[1]);
  int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    kel::win::RegistryTransaction transaction;
    kel::win::RegistryKey key;
    std::u16string path = u"Stress\\" + prefix + u"\\Key" + kel::ToUtf16(std::to_string(i));
    LSTATUS e = transaction.Status();
    if (!e) e = key.Create(HKEY_CURRENT_USER, path);
    if (!e) e = key.SetDword(u"Index", static_cast<DWORD>(i));
    if (!e) e = key.SetString(u"Writer", prefix);
    if (!e) e = transaction.Commit();
    if (e) {
      std::fprintf(stderr, "key %d: error %ld\n", i, static_cast<long>(e));
      return 1;
    }
    kel::win::RegistryKey stress;
    if (stress.Open(HKEY_CURRENT_USER, u"Stress") == ERROR_SUCCESS) (void)stress.SubKeys();
  }
  return 0;
}
