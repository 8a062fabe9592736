#pragma once
// The whole of a file the test's programs wrote (their captured output, a log, a record); empty when the file
// is missing or cannot be read, so a test can poll it while it is still being made.
#include <filesystem>
#include <string>

namespace kel::testing {

std::string ReadAll(const std::filesystem::path& file);

}  // namespace kel::testing
