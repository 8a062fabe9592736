#pragma once
// The kit's runtime component libraries, as the build lists them (KEL_RUNTIME_COMPONENTS in the top
// CMakeLists.txt): the file names, in the order they register.
#include <string>
#include <vector>

namespace kel::testing {

const std::vector<std::string>& KitComponentFiles();

}  // namespace kel::testing
