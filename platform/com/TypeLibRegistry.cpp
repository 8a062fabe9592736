/*
 * Registers type libraries under HKEY_CLASSES_ROOT, finds them again and loads the binary that
 * carries them. Registration and removal run inside a RegistryTransaction and commit only when
 * every step has succeeded. Lookup goes through RegisteredPath, which picks a version, then a
 * locale, and yields the binary's path. LoadFromBinary opens that binary, asks its exported
 * function for the description and ties the open handle to the resulting library. The registry
 * functions pass LSTATUS values among themselves, and FromStatus converts them at the public
 * boundary.
 */
#include "platform/com/TypeLibRegistry.h"

#include <dlfcn.h>

#include <optional>
#include <string>

#include "platform/com/ComponentLibrary.h"
#include "platform/com/internal/DescribedTypeLib.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"

using kel::win::RegistryKey;
using kel::win::RegistryTransaction;

namespace kel::com {

namespace {

// Name of the key below the locale that holds the binary's path. WriteRegistration and
// RegisteredPath must use the same one, or registered libraries are not found.
constexpr char16_t kPlatformKey[] = u"linux64";

std::u16string Hex(unsigned value) { return FormatW(u"%x", value); }

// Version keys use lower-case hexadecimal without padding: major 1, minor 10 gives "1.a".
std::u16string VersionText(WORD major, WORD minor) { return Hex(major) + u"." + Hex(minor); }

std::u16string LibraryKeyPath(REFGUID libid) { return u"TypeLib\\" + GuidToString(libid); }

// Wraps a Win32 error as an HRESULT: ERROR_ACCESS_DENIED, which is 5, becomes 0x80070005.
HRESULT FromStatus(LSTATUS status) { return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status); }

// Parses "M.m" in hexadecimal.
bool ParseVersion(std::u16string_view text, unsigned* major, unsigned* minor) {
  auto dot = text.find(u'.');
  // Both sides of the dot need at least one digit, so "1", ".1" and "1." are refused. A second dot
  // fails later, as a character that is not a hex digit.
  if (dot == std::u16string_view::npos || dot == 0 || dot + 1 == text.size()) return false;
  auto parse = [](std::u16string_view digits, unsigned* out) {
    unsigned v = 0;
    for (char16_t c : digits) {
      // HexDigit takes a char, so wider characters are turned away first; narrowing could
      // otherwise make one look like a digit.
      int d = c < 128 ? HexDigit(static_cast<char>(c)) : -1;
      // Checking v before it is multiplied keeps it from overflowing however long the text is. The
      // final check catches a value that passes the limit on its last digit, such as "10000".
      if (d < 0 || v > 0xFFFFu) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    *out = v;
    return v <= 0xFFFFu;
  };
  return parse(text.substr(0, dot), major) && parse(text.substr(dot + 1), minor);
}

// The registered version key to use: the same major, the highest minor that is at least the one asked for.
std::optional<std::u16string> ChooseVersion(const RegistryKey& library, WORD major, WORD minor) {
  std::optional<std::u16string> best;
  unsigned bestMinor = 0;
  for (const std::u16string& name : library.SubKeys()) {
    unsigned maj = 0, min = 0;
    // Keys that are not versions are skipped rather than treated as errors. Minors are compared as
    // numbers, so "1.a" (10) beats "1.2".
    if (!ParseVersion(name, &maj, &min) || maj != major || min < minor) continue;
    if (!best || min > bestMinor) {
      best = name;
      bestMinor = min;
    }
  }
  return best;
}

// Settles the version first and then looks for a locale within it; a lower minor is not tried when
// the chosen one has no usable path.
HRESULT RegisteredPath(REFGUID libid, WORD major, WORD minor, LCID lcid, std::u16string* path) {
  RegistryKey library;
  if (library.Open(HKEY_CLASSES_ROOT, LibraryKeyPath(libid)) != ERROR_SUCCESS) return TYPE_E_LIBNOTREGISTERED;
  std::optional<std::u16string> version = ChooseVersion(library, major, minor);
  if (!version) return TYPE_E_LIBNOTREGISTERED;
  // The low ten bits of an LCID are its primary language: 0x409 is tried as "409", then "9", then
  // "0". WriteRegistration writes the "0" entry, which therefore serves every locale.
  for (LCID candidate : {lcid, static_cast<LCID>(lcid & 0x3FF), static_cast<LCID>(0)}) {
    RegistryKey platform;
    if (platform.Open(library.get(), *version + u"\\" + Hex(candidate) + u"\\" + kPlatformKey) != ERROR_SUCCESS) {
      continue;
    }
    // An empty path counts as missing. LoadRegTypeLib relies on this when it looks at the first
    // character.
    if (platform.GetString(u"", path) == ERROR_SUCCESS && !path->empty()) return S_OK;
  }
  return TYPE_E_LIBNOTREGISTERED;
}

HRESULT LoadFromBinary(const std::string& file, ITypeLib** out) {
  void* handle = nullptr;
  std::u16string ignored;
  if (FAILED(OpenComponentLibrary(file, &handle, &ignored))) return TYPE_E_CANTLOADLIBRARY;
  // From here the handle belongs to the library object (or is closed on the way out).
  std::shared_ptr<void> binary(handle, [](void* h) { dlclose(h); });
  using Getter = const TypeLibraryDescription* (*)();
  // The description lies in the loaded binary's memory, so it is usable only while the handle is
  // open. That is why the handle goes into the library object along with it.
  auto get = reinterpret_cast<Getter>(dlsym(handle, kKelTypeLibraryExport));
  const TypeLibraryDescription* description = get ? get() : nullptr;
  if (!description) return TYPE_E_CANTLOADLIBRARY;
  HRESULT hr = detail::CreateDescribedTypeLib(*description, std::move(binary), out);
  // A malformed description is the binary's failing, not a bad argument of the caller, so the code
  // is translated.
  return hr == E_INVALIDARG ? TYPE_E_CANTLOADLIBRARY : hr;
}

// Deletes Interface\{iid} when it names this library (another library may have registered it since).
LSTATUS RemoveInterfaceIfOurs(const RegistryKey& interfaces, const std::u16string& iidText, REFGUID libid) {
  RegistryKey typeLib;
  // An interface without a TypeLib key names no library, so it is left alone and counts as
  // success.
  if (typeLib.Open(interfaces.get(), iidText + u"\\TypeLib") != ERROR_SUCCESS) return ERROR_SUCCESS;
  std::u16string named;
  GUID namedLib{};
  if (typeLib.GetString(u"", &named) != ERROR_SUCCESS || !GuidFromString(named, &namedLib) || namedLib != libid) {
    return ERROR_SUCCESS;
  }
  // Closes this function's own handle on the subkey before the tree that contains it is deleted.
  typeLib.Close();
  return interfaces.DeleteTree(iidText);
}

// Deletes TypeLib\{libid}\version, and TypeLib\{libid} once no version is left.
LSTATUS RemoveVersion(REFGUID libid, const std::u16string& version) {
  RegistryKey library;
  LSTATUS status = library.Open(HKEY_CLASSES_ROOT, LibraryKeyPath(libid), KEY_ALL_ACCESS);
  // A library key that is already gone is the wanted end state, so removing it twice succeeds.
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) return status;
  status = library.DeleteTree(version);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return status;
  // Other versions may share the library key. With "1.0" and "2.0" registered, removing "1.0"
  // leaves a subkey and the library key stays.
  const bool empty = library.SubKeys().empty();
  library.Close();
  if (!empty) return ERROR_SUCCESS;
  status = RegDeleteTreeW(HKEY_CLASSES_ROOT, LibraryKeyPath(libid).c_str());
  return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

LSTATUS WriteRegistration(const TypeLibraryDescription& library, const std::filesystem::path& binary) {
  const std::u16string version = VersionText(library.majorVersion, library.minorVersion);
  const std::u16string libidText = GuidToString(library.libid);
  RegistryKey versionKey;
  LSTATUS status = versionKey.Create(HKEY_CLASSES_ROOT, LibraryKeyPath(library.libid) + u"\\" + version);
  if (status == ERROR_SUCCESS) status = versionKey.SetString(u"", library.name);
  // Does nothing once status holds an error, so the calls below can follow one another and the
  // first error is the one returned.
  auto setDefault = [&](const std::u16string& subKey, const std::u16string& value) {
    if (status != ERROR_SUCCESS) return;
    RegistryKey key;
    status = key.Create(versionKey.get(), subKey);
    if (status == ERROR_SUCCESS) status = key.SetString(u"", value);
  };
  setDefault(u"FLAGS", u"0");
  setDefault(u"HELPDIR", ToUtf16(binary.parent_path().string()));
  // The 0 is the neutral locale, the last one RegisteredPath tries.
  setDefault(std::u16string(u"0\\") + kPlatformKey, ToUtf16(binary.string()));
  for (const TypeDescription& type : library.types) {
    if (status != ERROR_SUCCESS) break;
    // Coclasses are not interfaces and get no Interface key; the removal code skips them in the
    // same way.
    if (type.kind == TypeKind::CoClass) continue;
    const std::u16string path = u"Interface\\" + GuidToString(type.guid);
    RegistryKey itf;
    status = itf.Create(HKEY_CLASSES_ROOT, path);
    if (status == ERROR_SUCCESS) status = itf.SetString(u"", type.name);
    RegistryKey typeLib;
    if (status == ERROR_SUCCESS) status = typeLib.Create(itf.get(), u"TypeLib");
    if (status == ERROR_SUCCESS) status = typeLib.SetString(u"", libidText);
    if (status == ERROR_SUCCESS) status = typeLib.SetString(u"Version", version);
  }
  return status;
}

}  // namespace

HRESULT RegisterTypeLibrary(const TypeLibraryDescription& library, const std::filesystem::path& binaryPath) {
  if (FAILED(ValidateTypeLibrary(library)) || binaryPath.empty()) return E_INVALIDARG;
  std::error_code ec;
  // LoadRegTypeLib accepts only a path that begins with '/', so a relative one is resolved now,
  // against the current directory. Normalizing turns "/a/b/../c.so" into "/a/c.so". The file need
  // not exist.
  const std::filesystem::path binary = std::filesystem::absolute(binaryPath, ec).lexically_normal();
  if (ec) return E_INVALIDARG;
  RegistryTransaction transaction;
  if (transaction.Status() != ERROR_SUCCESS) return FromStatus(transaction.Status());
  LSTATUS status = WriteRegistration(library, binary);
  if (status == ERROR_SUCCESS) status = transaction.Commit();
  return FromStatus(status);
}

HRESULT UnregisterTypeLibrary(const TypeLibraryDescription& library) {
  RegistryTransaction transaction;
  if (transaction.Status() != ERROR_SUCCESS) return FromStatus(transaction.Status());
  LSTATUS status = ERROR_SUCCESS;
  RegistryKey interfaces;
  // If the Interface key cannot be opened, the interface step is skipped and removal goes on with
  // the version key.
  if (interfaces.Open(HKEY_CLASSES_ROOT, u"Interface", KEY_ALL_ACCESS) == ERROR_SUCCESS) {
    for (const TypeDescription& type : library.types) {
      if (type.kind == TypeKind::CoClass) continue;
      status = RemoveInterfaceIfOurs(interfaces, GuidToString(type.guid), library.libid);
      if (status != ERROR_SUCCESS) break;
    }
  }
  if (status == ERROR_SUCCESS) status = RemoveVersion(library.libid, VersionText(library.majorVersion, library.minorVersion));
  if (status == ERROR_SUCCESS) status = transaction.Commit();
  return FromStatus(status);
}

}  // namespace kel::com

HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib) {
  if (!pptlib) return E_POINTER;
  *pptlib = nullptr;
  std::u16string path;
  HRESULT hr = kel::com::RegisteredPath(rguid, wVerMajor, wVerMinor, lcid, &path);
  if (FAILED(hr)) return hr;
  // Only the recorded absolute path: a bare name would send dlopen searching the library path.
  if (path.front() != u'/') return TYPE_E_CANTLOADLIBRARY;
  kel::ComPtr<ITypeLib> library;
  hr = kel::com::LoadFromBinary(kel::ToUtf8(path), library.Put());
  if (FAILED(hr)) return hr;
  TLIBATTR* attr = nullptr;
  hr = library->GetLibAttr(&attr);
  if (FAILED(hr)) return hr;
  // The registry only says where to look, so the binary must confirm its identity. A request for
  // 1.0 accepts a binary with 1.2 but not one with 2.0. The comparison is finished before the
  // attributes are released.
  const bool matches = attr->guid == rguid && attr->wMajorVerNum == wVerMajor && attr->wMinorVerNum >= wVerMinor;
  library->ReleaseTLibAttr(attr);
  if (!matches) return TYPE_E_LIBNOTREGISTERED;
  *pptlib = library.Detach();
  return S_OK;
}

HRESULT QueryPathOfRegTypeLib(REFGUID guid, WORD wMaj, WORD wMin, LCID lcid, BSTR* lpbstrPathName) {
  if (!lpbstrPathName) return E_POINTER;
  *lpbstrPathName = nullptr;
  std::u16string path;
  HRESULT hr = kel::com::RegisteredPath(guid, wMaj, wMin, lcid, &path);
  if (FAILED(hr)) return hr;
  *lpbstrPathName = SysAllocStringLen(path.data(), static_cast<UINT>(path.size()));
  return *lpbstrPathName ? S_OK : E_OUTOFMEMORY;
}

HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) {
  if (!pptlib) return E_POINTER;
  *pptlib = nullptr;
  if (!szFile || !*szFile) return E_INVALIDARG;
  // Takes whatever library the binary carries, with no check of id or version, since the caller
  // named a file and not a library.
  return kel::com::LoadFromBinary(kel::ToUtf8(szFile), pptlib);
}

HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID, SYSKIND) {
  using namespace kel::com;
  const std::u16string version = VersionText(wVerMajor, wVerMinor);
  RegistryTransaction transaction;
  if (transaction.Status() != ERROR_SUCCESS) return FromStatus(transaction.Status());
  {
    RegistryKey versionKey;
    if (versionKey.Open(HKEY_CLASSES_ROOT, LibraryKeyPath(libID) + u"\\" + version) != ERROR_SUCCESS) {
      return TYPE_E_LIBNOTREGISTERED;
    }
  }
  LSTATUS status = ERROR_SUCCESS;
  RegistryKey interfaces;
  if (interfaces.Open(HKEY_CLASSES_ROOT, u"Interface", KEY_ALL_ACCESS) == ERROR_SUCCESS) {
    for (const std::u16string& iidText : interfaces.SubKeys()) {
      RegistryKey typeLib;
      std::u16string named;
      // The version must match as well as the library id, so interfaces registered by another
      // version of the same library stay. Case is ignored because "1.A" and "1.a" are the same
      // version.
      if (typeLib.Open(interfaces.get(), iidText + u"\\TypeLib") != ERROR_SUCCESS ||
          typeLib.GetString(u"Version", &named) != ERROR_SUCCESS || !kel::EqualsNoCase(named, version)) {
        continue;
      }
      typeLib.Close();
      status = RemoveInterfaceIfOurs(interfaces, iidText, libID);
      if (status != ERROR_SUCCESS) break;
    }
  }
  if (status == ERROR_SUCCESS) status = RemoveVersion(libID, version);
  if (status == ERROR_SUCCESS) status = transaction.Commit();
  return FromStatus(status);
}

namespace kel::com {
const TypeLibraryDescription& DescriptionOf(ITypeLib* library) {
  // The cast is unchecked, so the pointer must come from this layer. For a library loaded from a
  // binary, keep a reference to it for as long as the description is used.
  return static_cast<detail::DescribedTypeLib*>(library)->Description();
}
}  // namespace kel::com
