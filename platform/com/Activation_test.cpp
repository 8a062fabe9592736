/*
 * Exercises class activation end to end against a registry private to each fixture test, plus
 * conversion of class ids to and from text. A class is registered by the separate kelregsvr
 * process, by the library's own exports, by a registrar script or as an in-process class object,
 * then created through CoCreateInstance. ITestThing's value tells which server answered:
 * kTestThingValue from the library, kLocalThingValue from CoLocalThing. Loaded libraries and class
 * object registrations belong to the process, so tests must release objects and revoke cookies to
 * leave nothing for the next one.
 */
#include "platform/com/Activation.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/com/ClassFactoryImpl.h"
#include "platform/com/Object.h"
#include "platform/com/Registrar.h"
#include "platform/com/TaskMem.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/com/testlib/LocalThing.h"
#include "platform/com/testlib/TestThing.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"

namespace {

using kel::ComPtr;
using kel::win::RegistryKey;
namespace fs = std::filesystem;

fs::path TestLibrary() { return kel::testing::BinDir() / "libkel_testlib_activation.so"; }
fs::path NoExportLibrary() { return kel::testing::BinDir() / "libkel_testlib_noexport.so"; }

// RTLD_NOLOAD yields a handle only when the library is already mapped, so the probe does not load
// it. A successful probe still adds a reference; without the dlclose the probe itself would keep
// the library loaded and the unload check would fail.
bool IsLoaded(const fs::path& library) {
  void* h = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If GetValue fails
// without writing, the caller gets -1.
LONG ValueOf(ITestThing* thing) {
  LONG v = -1;
  EXPECT_EQ(thing->GetValue(&v), S_OK);
  return v;
}

// Each test gets a new fixture, hence a new world_. As a member, world_ exists before SetUp and
// outlives TearDown, so libraries are released while the world is still in place.
class Activation : public ::testing::Test {
 protected:
  // Libraries left by an earlier test in this process are dropped before the new one starts. Only
  // those with nothing outstanding go, which works in TearDown because the test body's local
  // ComPtrs are already destroyed by then.
  void SetUp() override { CoFreeUnusedLibraries(); }
  void TearDown() override { CoFreeUnusedLibraries(); }

  // Returns the tool's exit code. Waiting for the child means its registry changes are complete
  // before the test reads them; the last argument to Start names the output that KelregsvrErrors
  // reads back from kelregsvr.err.
  int Kelregsvr(const std::vector<std::string>& args) {
    auto child =
        kel::testing::ChildProcess::Start(kel::testing::BinDir() / "kelregsvr", args, world_.Root() / "kelregsvr");
    return child.Wait(std::chrono::seconds(30));
  }

  // A file that cannot be opened reads as an empty string, so this can be streamed into a failure
  // message at any time.
  std::string KelregsvrErrors() {
    std::ifstream in(world_.Root() / "kelregsvr.err");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Registers CLSID_TestThing as served by `path` without running the library.
  void RegisterServerPath(const std::string& path) {
    // ForceRemove replaces the class key on each call, so a test may register one broken path
    // after another for the same CLSID. NoRemove protects the CLSID parent from removal.
    kel::com::Replacements module = {{u"MODULE", kel::ToUtf16(path)}};
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(
        kel::com::RunRegistrarScript(u"HKCR { NoRemove CLSID { ForceRemove {7A1E0A01-5E61-4B1D-9C2A-00000000A001} "
                                     u"{ InprocServer32 = s '%MODULE%' } } }",
                                     kel::com::RegistrarMode::Register, module),
        S_OK);
  }

  kel::testing::PrivateWorld world_;
};

TEST_F(Activation, LibraryRegisteredByKelregsvrIsCreatedByProgIdUntilUnregistered) {
  ASSERT_EQ(Kelregsvr({TestLibrary().string()}), 0) << KelregsvrErrors();

  RegistryKey inproc;
  ASSERT_EQ(inproc.Open(HKEY_CLASSES_ROOT, u"CLSID\\{7A1E0A01-5E61-4B1D-9C2A-00000000A001}\\InprocServer32"),
            ERROR_SUCCESS);
  std::u16string path, flavour;
  ASSERT_EQ(inproc.GetString(u"", &path), ERROR_SUCCESS);
  // The stored path is expected in canonical form, with symbolic links resolved, whatever form was
  // given on the command line.
  EXPECT_EQ(fs::path(kel::ToUtf8(path)), fs::canonical(TestLibrary()));
  RegistryKey cls;
  ASSERT_EQ(cls.Open(HKEY_CLASSES_ROOT, u"CLSID\\{7A1E0A01-5E61-4B1D-9C2A-00000000A001}"), ERROR_SUCCESS);
  ASSERT_EQ(cls.GetString(u"Flavour", &flavour), ERROR_SUCCESS);
  EXPECT_EQ(flavour, u"vanilla 'n' quotes");  // the module's own replacement

  // Each spelling goes through both functions, since CLSIDFromString falls back to ProgIDs when
  // the text is not a braced id. The odd casing of keltest.THING must still resolve.
  for (const char16_t* progId :
       {kTestThingProgId, u"keltest.THING", kTestThingVersionedProgId, kTestThingLatestProgId}) {
    SCOPED_TRACE(kel::ToUtf8(progId));
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TestThing);
    ASSERT_EQ(CLSIDFromString(progId, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TestThing);
  }
  LPOLESTR progId = nullptr;
  // Several ProgIDs lead to the class, but the way back gives just one, the versioned name. The
  // caller owns the string.
  ASSERT_EQ(ProgIDFromCLSID(CLSID_TestThing, &progId), S_OK);
  EXPECT_EQ(std::u16string(progId), kTestThingVersionedProgId);
  CoTaskMemFree(progId);

  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(kTestThingProgId, &clsid), S_OK);
  ComPtr<ITestThing> thing;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(thing.Put())), S_OK)
      << kel::ToUtf8(kel::com::LastActivationMessage());
  EXPECT_EQ(ValueOf(thing.get()), kTestThingValue);
  LONG locks = -1;
  // A class object must not add to this count. In ClassFactory, for instance, the lock Object
  // takes (+1) is cancelled by NoModuleLock (-1), which leaves only the created thing's own +1.
  ASSERT_EQ(thing->GetModuleLockCount(&locks), S_OK);
  EXPECT_EQ(locks, 1);  // the library's own module counts its one object; the platform's is another
  // The registration ran in the child process, so it is activation that loaded the library here.
  EXPECT_TRUE(IsLoaded(TestLibrary()));

  // Unregistered by another process: the cached class object must not outlive the registration.
  ASSERT_EQ(Kelregsvr({"-u", TestLibrary().string()}), 0) << KelregsvrErrors();
  // The first object is still alive, so the library stays loaded. Activation must fail all the
  // same, because the registration decides and not what happens to be in memory.
  ComPtr<ITestThing> again;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(again.Put())), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(CLSIDFromProgID(kTestThingProgId, &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(ProgIDFromCLSID(CLSID_TestThing, &progId), REGDB_E_CLASSNOTREG);
  // Only the NoRemove key is left.
  RegistryKey root;
  // An empty subkey name opens the root itself. Comparing the whole list also proves that the
  // ProgID keys are gone.
  ASSERT_EQ(root.Open(HKEY_CLASSES_ROOT, u""), ERROR_SUCCESS);
  EXPECT_EQ(root.SubKeys(), std::vector<std::u16string>{u"CLSID"});
  RegistryKey clsidKey;
  ASSERT_EQ(clsidKey.Open(HKEY_CLASSES_ROOT, u"CLSID"), ERROR_SUCCESS);
  EXPECT_TRUE(clsidKey.SubKeys().empty());
}

TEST_F(Activation, UnregistrationInTheSameProcessEndsActivationAndUnusedLibrariesUnload) {
  // The test's own handle lets it call the exports directly. It also holds a reference that has to
  // be closed before the unload check at the end.
  void* library = dlopen(TestLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto reg = reinterpret_cast<PFN_DllRegisterServer>(dlsym(library, "DllRegisterServer"));
  auto unreg = reinterpret_cast<PFN_DllUnregisterServer>(dlsym(library, "DllUnregisterServer"));
  auto canUnload = reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(library, "DllCanUnloadNow"));
  auto getClassObject = reinterpret_cast<PFN_DllGetClassObject>(dlsym(library, "DllGetClassObject"));
  ASSERT_TRUE(reg && unreg && canUnload && getClassObject);
  ASSERT_EQ(reg(), S_OK) << kel::ToUtf8(kel::com::LastRegistrarError());

  ComPtr<IUnknown> unknown;
  EXPECT_EQ(getClassObject(GUID_NULL, IID_IUnknown, unknown.PutVoid()), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(getClassObject(CLSID_TestThing, IID_IUnknown, nullptr), E_POINTER);

  ComPtr<ITestThing> thing;
  ASSERT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_ALL, IID_PPV_ARGS(thing.Put())), S_OK);
  EXPECT_EQ(canUnload(), S_FALSE);
  CoFreeUnusedLibraries();  // an object is alive: stays
  EXPECT_EQ(ValueOf(thing.get()), kTestThingValue);
  thing = nullptr;
  // With the last object released the module may unload, even though activation can still hold the
  // class object.
  EXPECT_EQ(canUnload(), S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_ALL, IID_PPV_ARGS(thing.Put())), S_OK);  // cached again
  thing = nullptr;

  ASSERT_EQ(unreg(), S_OK);
  // The library is still mapped through the test's handle, so only the changed registration can
  // cause this failure.
  EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_ALL, IID_PPV_ARGS(thing.Put())), REGDB_E_CLASSNOTREG);
  // Both references must go before the check: the test's through dlclose, activation's through
  // CoFreeUnusedLibraries. The exported function pointers must not be called after this.
  dlclose(library);
  CoFreeUnusedLibraries();
  EXPECT_FALSE(IsLoaded(TestLibrary()));
}

// One bad InprocServer32 path. A file the loader cannot open as a library is expected to give
// CO_E_DLLNOTFOUND; one that is cut short or lacks the entry point gives CO_E_ERRORINDLL. The
// mentions text only has to occur somewhere in the activation message.
struct BrokenServerCase {
  const char* label;
  std::string path;
  HRESULT expected;
  std::string mentions;
};

// The first bytes of a real library: loading it as it is would kill the process with SIGBUS.
fs::path TruncatedCopy(const fs::path& library, const fs::path& folder) {
  std::ifstream in(library, std::ios::binary);
  // The string's size fixes the length of the copy, and the expected message quotes it as "(5000
  // bytes"; change both together.
  std::string head(5000, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  fs::path copy = folder / "libtruncated.so";
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // path is returned.
  std::ofstream(copy, std::ios::binary) << head;
  return copy;
}

TEST_F(Activation, BrokenRegistrationsFailWithThePathInTheMessage) {
  const std::string truncated = TruncatedCopy(TestLibrary(), world_.Root()).string();
  const BrokenServerCase cases[] = {
      {"truncated library", truncated, CO_E_ERRORINDLL, truncated + " is not a usable component library: the file is cut short (5000 bytes"},
      {"missing file", (world_.Root() / "gone" / "libnothing.so").string(), CO_E_DLLNOTFOUND, "libnothing.so"},
      {"not a library", (world_.Root() / "registry.db").string(), CO_E_DLLNOTFOUND, "registry.db"},
      {"no export of its own", NoExportLibrary().string(), CO_E_ERRORINDLL, NoExportLibrary().string()},
  };
  for (const BrokenServerCase& c : cases) {
    SCOPED_TRACE(c.label);
    RegisterServerPath(c.path);
    ComPtr<ITestThing> thing;
    EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(thing.Put())), c.expected);
    EXPECT_EQ(thing, nullptr);
    // The message belongs to the last failure on this thread, so it is read before another
    // activation can replace it.
    std::string message = kel::ToUtf8(kel::com::LastActivationMessage());
    EXPECT_NE(message.find(c.mentions), std::string::npos) << message;
  }
}

TEST_F(Activation, UnregisteredAndLocalOnlyClasses) {
  ComPtr<IUnknown> p;
  EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, p.PutVoid()),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoGetClassObject(CLSID_TestThing, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, p.PutVoid()),
            REGDB_E_CLASSNOTREG);
  EXPECT_NE(kel::ToUtf8(kel::com::LastActivationMessage()).find("not registered as a local server"),
            std::string::npos);
  EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);

  // A class object registered in process for local activation is what a local request finds.
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(kel::com::CreateObject<kel::com::ClassFactory<CoLocalThing>>(nullptr, IID_PPV_ARGS(factory.Put())), S_OK);
  DWORD cookie = 0;
  // The context given here limits who can find the object: the local request below succeeds, while
  // the in-process request for the same CLSID still reports an unregistered class.
  ASSERT_EQ(CoRegisterClassObject(CLSID_TestThing, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  ComPtr<ITestThing> thing;
  ASSERT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(thing.Put())), S_OK);
  EXPECT_EQ(ValueOf(thing.get()), kLocalThingValue);
  EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(thing.Put())),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  // A cookie is good for one revocation; the second finds nothing.
  EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
}

TEST_F(Activation, ClassObjectsRegisteredInProcessComeFirst) {
  ASSERT_EQ(Kelregsvr({TestLibrary().string()}), 0) << KelregsvrErrors();
  ComPtr<ITestThing> thing;
  // Creating from the library first means the later registration has to win over a server that is
  // already loaded and in use.
  ASSERT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(thing.Put())), S_OK);
  EXPECT_EQ(ValueOf(thing.get()), kTestThingValue);

  ComPtr<IClassFactory> factory;
  ASSERT_EQ(kel::com::CreateObject<kel::com::ClassFactory<CoLocalThing>>(nullptr, IID_PPV_ARGS(factory.Put())), S_OK);
  DWORD cookie = 0, suspended = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_TestThing, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(thing.Put())), S_OK);
  EXPECT_EQ(ValueOf(thing.get()), kLocalThingValue);
  ComPtr<IClassFactory> found;
  ASSERT_EQ(CoGetClassObject(CLSID_TestThing, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(found.Put())), S_OK);
  // The same pointer comes back, so in-process callers get the registered factory itself and not a
  // wrapper.
  EXPECT_EQ(found, factory);

  // A suspended registration is invisible until resumed.
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  ASSERT_EQ(CoRegisterClassObject(CLSID_TestThing, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_SUSPENDED, &suspended),
            S_OK);
  // With the registration suspended, the search falls through to the library in the registry,
  // hence kTestThingValue.
  ASSERT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(thing.Put())), S_OK);
  EXPECT_EQ(ValueOf(thing.get()), kTestThingValue);
  ASSERT_EQ(CoResumeClassObjects(), S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(thing.Put())), S_OK);
  EXPECT_EQ(ValueOf(thing.get()), kLocalThingValue);
  // Registrations are per process and not part of world_, so one left behind would answer for this
  // CLSID in later tests.
  EXPECT_EQ(CoRevokeClassObject(suspended), S_OK);
}

// Pins the exit codes: 2 for no arguments, 3 for a library that cannot be loaded, 4 for a missing
// DllRegisterServer and 1 for a registration that ran and failed. Success is 0 in the tests above.
TEST_F(Activation, KelregsvrReportsFailures) {
  EXPECT_EQ(Kelregsvr({}), 2);
  EXPECT_EQ(Kelregsvr({(world_.Root() / "missing.so").string()}), 3);
  EXPECT_NE(KelregsvrErrors().find("missing.so"), std::string::npos);
  EXPECT_EQ(Kelregsvr({NoExportLibrary().string()}), 4);
  EXPECT_NE(KelregsvrErrors().find("DllRegisterServer"), std::string::npos);
  std::string truncated = TruncatedCopy(TestLibrary(), world_.Root()).string();
  EXPECT_EQ(Kelregsvr({truncated}), 3) << "refused, not killed by SIGBUS";
  EXPECT_NE(KelregsvrErrors().find(truncated + " is not a usable component library: the file is cut short"),
            std::string::npos)
      << KelregsvrErrors();
  EXPECT_NE(KelregsvrErrors().find("CO_E_ERRORINDLL"), std::string::npos) << KelregsvrErrors();

  // A malformed script: the HRESULT in hex, the line it failed on, and nothing registered.
  EXPECT_EQ(Kelregsvr({(kel::testing::BinDir() / "libkel_testlib_brokenscript.so").string()}), 1);
  std::string errors = KelregsvrErrors();
  EXPECT_NE(errors.find("0x80020009"), std::string::npos) << errors;
  EXPECT_NE(errors.find("line 9"), std::string::npos) << errors;
  RegistryKey root;
  ASSERT_EQ(root.Open(HKEY_CLASSES_ROOT, u""), ERROR_SUCCESS);
  // Stricter than after an unregistration, where the CLSID key stays: here not even that key may
  // have been created.
  EXPECT_TRUE(root.SubKeys().empty());
}

TEST(ClassStrings, RoundTripsAndRejects) {
  const CLSID id = kel::MakeGuid("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  LPOLESTR text = nullptr;
  ASSERT_EQ(StringFromCLSID(id, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  IID back;
  // Class and interface ids share one text form, so the string made from a CLSID parses as an IID.
  // Only the error codes differ, CO_E_CLASSSTRING against CO_E_IIDSTRING.
  EXPECT_EQ(IIDFromString(text, &back), S_OK);
  EXPECT_EQ(back, id);
  CoTaskMemFree(text);
  CLSID clsid;
  // Lower-case digits are accepted on input, while StringFromCLSID writes upper case.
  EXPECT_EQ(CLSIDFromString(u"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", &clsid), S_OK);
  EXPECT_EQ(clsid, id);
  EXPECT_EQ(CLSIDFromString(u"{0A1B2C3D-4E5F}", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(IIDFromString(u"not a guid", &back), CO_E_IIDSTRING);
  // The ProgID lookups below read the registry, so the private world has to exist before them.
  kel::testing::PrivateWorld world;
  EXPECT_EQ(CLSIDFromProgID(u"No.Such.ProgID", &clsid), CO_E_CLASSSTRING);
  // A ProgID must not be usable as a path: text with a backslash is refused and not followed down
  // to a key below CLSID.
  EXPECT_EQ(CLSIDFromProgID(u"CLSID\\{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", &clsid), CO_E_CLASSSTRING);
  // clsid held a valid id after the lower-case parse, so this shows that a failed conversion
  // clears its output.
  EXPECT_EQ(clsid, GUID_NULL);
}

}  // namespace
