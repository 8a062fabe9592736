#pragma once
// Registering the kit's component libraries in a test's private registry, as kelregsvr would.
#include <filesystem>
#include <vector>
#include <string>

#include "platform/win/WinTypes.h"

namespace kel::testing {

// Loads the library from the build's binary folder and calls its DllRegisterServer. The HRESULT it returns.
HRESULT RegisterComponent(const std::string& libraryFileName);

// The components every monitor needs (KitComponentFiles), then the more given. Fails the calling test
// (ADD_FAILURE) for any that does not register.
void RegisterKitComponents(const std::vector<const char*>& more = {});

}  // namespace kel::testing
