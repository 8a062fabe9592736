/*
 * Tests registration, lookup, loading and removal of type libraries against real registry keys and
 * the test library's binary. Each test starts from a fresh fixture, registers the test library or
 * writes keys by hand, and then checks either the resulting keys or what the public functions
 * return. Hand-written keys create states that registration would not, such as a relative path, a
 * foreign library id or several versions side by side.
 */
#include "platform/com/TypeLibRegistry.h"

#include <gtest/gtest.h>

#include "platform/com/typelibtest/TestSubject.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/Registry.h"

namespace {

using kel::Bstr;
using kel::ComPtr;
using kel::Variant;
using kel::win::RegistryKey;
namespace testlib = kel::com::testlib;

std::filesystem::path TestBinary() { return kel::testing::BinDir() / "libkel_typelibtest.so"; }

// A missing key yields a marker text, so a failed comparison tells an absent key from one whose
// default value is empty.
std::u16string DefaultValue(const std::u16string& path) {
  RegistryKey key;
  if (key.Open(HKEY_CLASSES_ROOT, path) != ERROR_SUCCESS) return u"(missing)";
  std::u16string value;
  key.GetString(u"", &value);
  return value;
}

bool KeyExists(const std::u16string& path) {
  RegistryKey key;
  return key.Open(HKEY_CLASSES_ROOT, path) == ERROR_SUCCESS;
}

// An ASSERT in a helper leaves only the helper: the failure is recorded and the calling test goes
// on.
void SetDefault(const std::u16string& path, const std::u16string& value) {
  RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_CLASSES_ROOT, path), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(u"", value), ERROR_SUCCESS);
}

class TypeLibRegistry : public ::testing::Test {
 protected:
  kel::testing::PrivateWorld world_;
  // Built from the same GUIDs that registration uses, so the tests follow along if an id changes.
  const std::u16string libKey_ = u"TypeLib\\" + kel::GuidToString(LIBID_KelTestLib);
  const std::u16string itfKey_ = u"Interface\\" + kel::GuidToString(IID_IKelTestSubject);
};

TEST_F(TypeLibRegistry, RegistrationWritesTheLibraryAndItsInterfaces) {
  ASSERT_EQ(kel::com::RegisterTypeLibrary(testlib::kLibrary, TestBinary()), S_OK);
  EXPECT_EQ(DefaultValue(libKey_ + u"\\1.0"), u"KelTestLib");
  EXPECT_EQ(DefaultValue(libKey_ + u"\\1.0\\0\\linux64"), kel::ToUtf16(TestBinary().string()));
  EXPECT_EQ(DefaultValue(libKey_ + u"\\1.0\\FLAGS"), u"0");
  EXPECT_EQ(DefaultValue(itfKey_), u"IKelTestSubject");
  EXPECT_EQ(DefaultValue(itfKey_ + u"\\TypeLib"), kel::GuidToString(LIBID_KelTestLib));
  EXPECT_EQ(DefaultValue(u"Interface\\" + kel::GuidToString(DIID__IKelTestEvents)), u"_IKelTestEvents");
  // Registration writes Interface keys for interfaces alone, so the coclass must not have one.
  EXPECT_FALSE(KeyExists(u"Interface\\" + kel::GuidToString(CLSID_KelTestSubject)));

  BSTR path = nullptr;
  // Locale 0x409 has no key of its own. The lookup moves on to 9 and then to 0, where registration
  // put the path.
  ASSERT_EQ(QueryPathOfRegTypeLib(LIBID_KelTestLib, 1, 0, 0x409, &path), S_OK);
  EXPECT_EQ(Bstr::Adopt(path).View(), kel::ToUtf16(TestBinary().string()));
}

TEST_F(TypeLibRegistry, LoadRegTypeLibLoadsTheBinaryThatCarriesTheLibrary) {
  ASSERT_EQ(kel::com::RegisterTypeLibrary(testlib::kLibrary, TestBinary()), S_OK);
  ComPtr<ITypeLib> library;
  // LOCALE_USER_DEFAULT is 0x400, whose primary language part is 0, so the second attempt already
  // finds the neutral entry.
  ASSERT_EQ(LoadRegTypeLib(LIBID_KelTestLib, 1, 0, LOCALE_USER_DEFAULT, library.Put()), S_OK);
  ComPtr<ITypeInfo> coclass;
  ASSERT_EQ(library->GetTypeInfoOfGuid(CLSID_KelTestSubject, coclass.Put()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(coclass->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  coclass->ReleaseTypeAttr(attr);

  // The loaded description's bindings (code in the loaded binary) call an object of this program.
  ComPtr<ITypeInfo> dual;
  ASSERT_EQ(library->GetTypeInfoOfGuid(IID_IKelTestSubject, dual.Put()), S_OK);
  ComPtr<IKelTestSubject> subject;
  ASSERT_EQ(kel::com::CreateObject<testlib::CoTestSubject>(nullptr, IID_PPV_ARGS(subject.Put()), true), S_OK);
  Variant server = Variant::Str(u"far");
  DISPPARAMS params{&server, nullptr, 1, 0};
  Bstr filter;
  // Arguments stand last to first: the by-reference filter is the method's second parameter and
  // server its first. The array holds plain VARIANTs, which free nothing, so filter receives and
  // owns the string that the call writes.
  VARIANT args[2] = {kel::com::ByRef(VT_BSTR, filter.Put()), server};
  params.rgvarg = args;
  params.cArgs = 2;
  ASSERT_EQ(dual->Invoke(subject.get(), 3, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(filter.View(), u"Sev=1;far");
}

TEST_F(TypeLibRegistry, LoadRegTypeLibRefusesWhatIsNotRegisteredOrCannotLoad) {
  ComPtr<ITypeLib> library;
  // Nothing is registered yet, so this fails at the library key. The test depends on starting
  // without registrations left by others.
  EXPECT_EQ(LoadRegTypeLib(LIBID_KelTestLib, 1, 0, 0, library.Put()), TYPE_E_LIBNOTREGISTERED);
  ASSERT_EQ(kel::com::RegisterTypeLibrary(testlib::kLibrary, TestBinary()), S_OK);
  EXPECT_EQ(LoadRegTypeLib(LIBID_KelTestLib, 2, 0, 0, library.Put()), TYPE_E_LIBNOTREGISTERED);
  // Only 1.0 is registered. A higher minor than the one asked for would do, a lower one would not.
  EXPECT_EQ(LoadRegTypeLib(LIBID_KelTestLib, 1, 1, 0, library.Put()), TYPE_E_LIBNOTREGISTERED);

  const std::u16string pathKey = libKey_ + u"\\1.0\\0\\linux64";
  struct Case {
    const char* what;
    std::u16string path;
  } cases[] = {
      {"a relative path", u"libkel_typelibtest.so"},
      {"no such file", kel::ToUtf16((world_.Root() / "missing.so").string())},
      {"a binary without the export", kel::ToUtf16((kel::testing::BinDir() / "libkelplatform.so").string())},
  };
  // The three cases stop at different points: the check for an absolute path, the opening of the
  // binary, and the search for the exported function. All give the same code and leave the output
  // empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetDefault(pathKey, c.path);
    EXPECT_EQ(LoadRegTypeLib(LIBID_KelTestLib, 1, 0, 0, library.Put()), TYPE_E_CANTLOADLIBRARY);
    EXPECT_FALSE(library);
  }
  // A binary that carries another library than the one registered under this id.
  const GUID otherLib = kel::MakeGuid("{7A1E20EE-0000-4000-8000-0000000000A1}");
  // The path leads to a loadable binary, so this passes every step up to the comparison of library
  // ids, and the answer is "not registered" instead of "cannot load".
  SetDefault(u"TypeLib\\" + kel::GuidToString(otherLib) + u"\\1.0\\0\\linux64", kel::ToUtf16(TestBinary().string()));
  EXPECT_EQ(LoadRegTypeLib(otherLib, 1, 0, 0, library.Put()), TYPE_E_LIBNOTREGISTERED);
}

TEST_F(TypeLibRegistry, TheHighestMinorVersionOfTheMajorIsChosen) {
  // These binaries need not exist, because QueryPathOfRegTypeLib reads the path without loading
  // it. "junk" has no dot and must be passed over.
  SetDefault(libKey_ + u"\\1.2\\0\\linux64", u"/lib/one-two.so");
  SetDefault(libKey_ + u"\\1.a\\0\\linux64", u"/lib/one-ten.so");
  SetDefault(libKey_ + u"\\2.f\\0\\linux64", u"/lib/two.so");
  SetDefault(libKey_ + u"\\junk\\0\\linux64", u"/lib/junk.so");
  struct Case {
    WORD major, minor;
    HRESULT hr;
    const char16_t* path;
  } cases[] = {
      {1, 0, S_OK, u"/lib/one-ten.so"},
      {1, 10, S_OK, u"/lib/one-ten.so"},
      {1, 11, TYPE_E_LIBNOTREGISTERED, nullptr},
      {2, 0, S_OK, u"/lib/two.so"},
      {3, 0, TYPE_E_LIBNOTREGISTERED, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
    BSTR path = nullptr;
    EXPECT_EQ(QueryPathOfRegTypeLib(LIBID_KelTestLib, c.major, c.minor, 0, &path), c.hr);
    // Where an error is expected no string was allocated, so there is nothing to adopt or compare.
    if (c.path) {
      EXPECT_EQ(Bstr::Adopt(path).View(), c.path);
    }
  }
}

TEST_F(TypeLibRegistry, UnregistrationRemovesOnlyWhatNamesThisLibrary) {
  ASSERT_EQ(kel::com::RegisterTypeLibrary(testlib::kLibrary, TestBinary()), S_OK);
  // Meanwhile another library took over the event interface.
  const std::u16string eventsKey = u"Interface\\" + kel::GuidToString(DIID__IKelTestEvents);
  SetDefault(eventsKey + u"\\TypeLib", u"{7A1E20EE-0000-4000-8000-0000000000A1}");
  // A second version keeps the library key from being empty once 1.0 is removed, so the key itself
  // must survive.
  SetDefault(libKey_ + u"\\2.0", u"a later version");

  ASSERT_EQ(kel::com::UnregisterTypeLibrary(testlib::kLibrary), S_OK);
  EXPECT_FALSE(KeyExists(libKey_ + u"\\1.0"));
  EXPECT_TRUE(KeyExists(libKey_ + u"\\2.0"));
  EXPECT_FALSE(KeyExists(itfKey_));
  // The event interface now names another library, so its key stays although the description being
  // unregistered lists it.
  EXPECT_TRUE(KeyExists(eventsKey));
  ComPtr<ITypeLib> library;
  EXPECT_EQ(LoadRegTypeLib(LIBID_KelTestLib, 1, 0, 0, library.Put()), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(kel::com::UnregisterTypeLibrary(testlib::kLibrary), S_OK) << "nothing left to remove is no failure";
}

TEST_F(TypeLibRegistry, UnRegisterTypeLibWorksWithoutTheBinary) {
  // No file of this name is created. Registration records the path without opening it, and removal
  // works from the registry alone.
  ASSERT_EQ(kel::com::RegisterTypeLibrary(testlib::kLibrary, world_.Root() / "gone.so"), S_OK);
  ASSERT_EQ(UnRegisterTypeLib(LIBID_KelTestLib, 1, 0, 0, SYS_WIN64), S_OK);
  // 1.0 was the sole version, so the whole library key goes with it.
  EXPECT_FALSE(KeyExists(libKey_));
  EXPECT_FALSE(KeyExists(itfKey_));
  EXPECT_FALSE(KeyExists(u"Interface\\" + kel::GuidToString(DIID__IKelTestEvents)));
  // A repeated call reports an error here, whereas UnregisterTypeLibrary returns S_OK when nothing
  // is left.
  EXPECT_EQ(UnRegisterTypeLib(LIBID_KelTestLib, 1, 0, 0, SYS_WIN64), TYPE_E_LIBNOTREGISTERED);
}

}  // namespace
