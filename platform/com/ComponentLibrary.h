#pragma once
// Opening a component library file: the one path by which the layer's activation, type library loading and
// kelregsvr load code. The file is checked first to be a complete shared object, because the loader maps a
// truncated copy as it is and the process then dies of SIGBUS on the first touch of a missing page.
#include <string>

#include "platform/win/WinTypes.h"

namespace kel::com {

// S_OK with the dlopen handle (RTLD_NOW | RTLD_LOCAL) in *handle. CO_E_ERRORINDLL when an ELF file is not a
// complete shared object of this machine (shorter than the headers and segments it declares, or of another
// kind); CO_E_DLLNOTFOUND when it cannot be read or the loader refuses it (a file that is no ELF object at
// all, a missing dependency). *message says why, naming the file.
HRESULT OpenComponentLibrary(const std::string& path, void** handle, std::u16string* message);

// Only the check: S_OK (also for a file that is no ELF object: the loader refuses it), or CO_E_ERRORINDLL /
// CO_E_DLLNOTFOUND with *message as above.
HRESULT CheckSharedObjectFile(const std::string& path, std::u16string* message);

}  // namespace kel::com
