#pragma once
// What the logger's tests (and loupe-log's) share: the logger registered with a private bus, and small
// helpers around the programs they start.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/testing/PrivateBus.h"
#include "platform/testing/PrivateWorld.h"

namespace kel::test {

// Sets an environment variable for one scope (a bus address that leads nowhere, for instance).
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);

// A private bus for the world with the kit's components and LoupeLogger registered (LoupeLogger
// /RegServer, as a child); fails the test when the registration does.
std::unique_ptr<testing::PrivateBus> BusWithLogger(const testing::PrivateWorld& world);

}  // namespace kel::test
