/*
 * Copies a file's bytes unchanged into a string through the stream buffer; a file that does not
 * open contributes nothing.
 */
#include "platform/testing/ReadAll.h"

#include <fstream>
#include <sstream>

namespace kel::testing {

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace kel::testing
