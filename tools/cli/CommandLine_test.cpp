/*
 * Checks which arguments are split at "=" and which pass through whole, using two options that
 * take values.
 */
#include "tools/cli/CommandLine.h"

#include <gtest/gtest.h>

namespace kel::cli {
namespace {

std::vector<std::string> Split(std::vector<std::string> argv) {
  // Arguments skips the first entry, so a program name has to stand there.
  argv.insert(argv.begin(), "tool");
  std::vector<char*> raw;
  // These pointers lead into argv's strings, so argv must not change after this.
  for (std::string& a : argv) raw.push_back(a.data());
  constexpr std::string_view kValueOptions[] = {"--filter", "--count"};
  return Arguments(static_cast<int>(raw.size()), raw.data(), kValueOptions);
}

TEST(CommandLineArguments, SplitsTheValueOfAnOptionThatTakesOneAtTheFirstEquals) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split({"--filter=Sev=2;Cat=1", "App"}), (V{"--filter", "Sev=2;Cat=1", "App"}));
  // An empty value still yields its own argument, so "App" is not taken for the count.
  EXPECT_EQ(Split({"--count=", "App"}), (V{"--count", "", "App"}));
  // A flag with a value, an unknown option and a positional argument stay whole.
  EXPECT_EQ(Split({"--json=yes", "--colour=x", "a=b"}), (V{"--json=yes", "--colour=x", "a=b"}));
  EXPECT_EQ(Split({"--", "--count=3"}), (V{"--", "--count=3"}));
}

}  // namespace
}  // namespace kel::cli
