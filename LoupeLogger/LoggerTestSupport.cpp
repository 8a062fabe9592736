#include "LoupeLogger/LoggerTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/com/Apartment.h"
#include "platform/testing/Components.h"

namespace kel::test {

ScopedVariable::ScopedVariable(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedVariable::~ScopedVariable() {
  if (old_) {
    setenv(name_, old_->c_str(), 1);
  } else {
    unsetenv(name_);
  }
}

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::unique_ptr<testing::PrivateBus> BusWithLogger(const testing::PrivateWorld& world) {
  auto bus = std::make_unique<testing::PrivateBus>(world);
  testing::RegisterKitComponents({"libKelLoupe.so", "libKelLoupePoll.so"});
  auto reg = testing::ChildProcess::Start(testing::BinDir() / "LoupeLogger", {"/RegServer"}, world.Root() / "reg");
  EXPECT_EQ(reg.Wait(), 0) << "LoupeLogger /RegServer failed";
  return bus;
}

}  // namespace kel::test
