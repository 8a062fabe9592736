// Activation hot paths. The test component library is registered in a private registry and used once before
// measuring, so the figures are for a class whose library is already loaded.
#include "platform/com/Activation.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "platform/com/ClassFactoryImpl.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/com/testlib/LocalThing.h"
#include "platform/com/testlib/TestThing.h"
#include "platform/win/Registry.h"

namespace {

constexpr CLSID CLSID_LocalThing = kel::MakeGuid("{7A1E0A09-5E61-4B1D-9C2A-00000000A009}");

// The private world is a member, so it exists before the constructor body registers anything. The
// body sets up two routes: one class comes from a library through its registration function, the
// other from a factory object registered in this process.
struct Setup {
  kel::testing::PrivateWorld world;
  void* library = nullptr;
  DWORD cookie = 0;

  Setup() {
    auto path = kel::testing::BinDir() / "libkel_testlib_activation.so";
    library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A failed dlopen gives a null reg, and the test below stops at that before calling it.
    auto reg = library ? reinterpret_cast<PFN_DllRegisterServer>(dlsym(library, "DllRegisterServer")) : nullptr;
    if (!reg || FAILED(reg())) {
      std::fprintf(stderr, "cannot register %s\n", path.c_str());
      std::exit(1);
    }
    kel::ComPtr<IClassFactory> factory;
    kel::com::CreateObject<kel::com::ClassFactory<CoLocalThing>>(nullptr, IID_PPV_ARGS(factory.Put()));
    CoRegisterClassObject(CLSID_LocalThing, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  }
};

// The static is built once, on the first call, and C++ makes other threads wait for it, so the
// threaded benchmark shares one Setup.
Setup& World() {
  static Setup setup;
  return setup;
}

// Calling World before the loop keeps the setup out of the timing. Release sits inside it, so the
// figure covers creating and releasing an object.
void CreateLoop(benchmark::State& state, REFCLSID clsid) {
  World();
  for (auto _ : state) {
    ITestThing* thing = nullptr;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&thing)))) {
      state.SkipWithError("CoCreateInstance failed");
      break;
    }
    thing->Release();
  }
}

void BM_CoCreateInstance_RegisteredLibrary(benchmark::State& state) { CreateLoop(state, CLSID_TestThing); }
// Runs with 1, 2 and 4 threads creating objects at the same time.
BENCHMARK(BM_CoCreateInstance_RegisteredLibrary)->ThreadRange(1, 4);

void BM_CoCreateInstance_RegisteredInProcess(benchmark::State& state) { CreateLoop(state, CLSID_LocalThing); }
BENCHMARK(BM_CoCreateInstance_RegisteredInProcess);

void BM_CLSIDFromProgID(benchmark::State& state) {
  World();
  for (auto _ : state) {
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(kTestThingProgId, &clsid))) {
      state.SkipWithError("CLSIDFromProgID failed");
      break;
    }
    benchmark::DoNotOptimize(clsid);
  }
}
BENCHMARK(BM_CLSIDFromProgID);

// What every activation would cost without the caches: opening the class's key and reading its library path.
void BM_RegistryReadInprocServer32(benchmark::State& state) {
  World();
  for (auto _ : state) {
    kel::win::RegistryKey key;
    // Both calls return something that tests true on failure, and the value is read only if the
    // key opened.
    std::u16string path;
    if (key.Open(HKEY_CLASSES_ROOT, u"CLSID\\{7A1E0A01-5E61-4B1D-9C2A-00000000A001}\\InprocServer32") ||
        key.GetString(u"", &path)) {
      state.SkipWithError("registry read failed");
      break;
    }
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(BM_RegistryReadInprocServer32);

}  // namespace

BENCHMARK_MAIN();
