#pragma once
// Type libraries in the registry, and loading them from the binary that carries them.
//
// Convention: a shared library that carries a type library exports
//     extern "C" const kel::com::TypeLibraryDescription* KelGetTypeLibraryDescription();
// returning its static description (KEL_EXPORT_TYPE_LIBRARY(kLibrary) writes that function). Registration
// records the library's absolute path; LoadRegTypeLib finds it there, loads the binary and asks it.
//
// Registry layout written by RegisterTypeLibrary (version numbers in hexadecimal, as the original does):
//   HKCR\TypeLib\{libid}\1.0                   (default) = library name
//   HKCR\TypeLib\{libid}\1.0\FLAGS             (default) = "0"
//   HKCR\TypeLib\{libid}\1.0\HELPDIR           (default) = folder of the binary
//   HKCR\TypeLib\{libid}\1.0\0\linux64         (default) = absolute path of the binary
//   HKCR\Interface\{iid}                       (default) = interface name          (every interface type)
//   HKCR\Interface\{iid}\TypeLib               (default) = {libid}, Version = "1.0"
// Proxy/stub class ids under Interface are left to the proxy component.
#include <filesystem>

#include "platform/com/TypeDescription.h"
#include "platform/com/TypeInfo.h"

#define KEL_EXPORT_TYPE_LIBRARY(description)                                                       \
  extern "C" [[gnu::visibility("default")]] const ::kel::com::TypeLibraryDescription*             \
  KelGetTypeLibraryDescription() {                                                                 \
    return &(description);                                                                         \
  }

inline constexpr char kKelTypeLibraryExport[] = "KelGetTypeLibraryDescription";

namespace kel::com {

// Writes the entries above in one registry transaction. A relative binaryPath is made absolute first.
// E_INVALIDARG for a malformed description; a registry failure gives HRESULT_FROM_WIN32 of its error.
HRESULT RegisterTypeLibrary(const TypeLibraryDescription& library, const std::filesystem::path& binaryPath);

// Removes the library's version key (and the library key once no version is left) and the Interface keys
// of its interfaces that still name this library, in one transaction. S_OK also when nothing was there.
HRESULT UnregisterTypeLibrary(const TypeLibraryDescription& library);

}  // namespace kel::com

// Finds the registered version with the same major and the highest minor >= wVerMinor; the LCID is looked up
// as given, then as its primary language, then as 0. TYPE_E_LIBNOTREGISTERED when no such registration
// exists or the binary carries another library; TYPE_E_CANTLOADLIBRARY when the path is not absolute, the
// binary cannot be loaded or does not export KelGetTypeLibraryDescription.
HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib);
// The registered path of the binary, chosen as LoadRegTypeLib chooses it.
HRESULT QueryPathOfRegTypeLib(REFGUID guid, WORD wMaj, WORD wMin, LCID lcid, BSTR* lpbstrPathName);
namespace kel::com {
// The description behind a type library of this layer (every ITypeLib it hands out is made from one).
const TypeLibraryDescription& DescriptionOf(ITypeLib* library);
}  // namespace kel::com

// Loads the binary at szFile (dlopen rules for a name without '/') and returns the library it carries.
HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);
// Removes that version's registration and every Interface key naming it (found by scanning, so it works
// when the binary is gone). TYPE_E_LIBNOTREGISTERED when that version is not registered.
HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);
