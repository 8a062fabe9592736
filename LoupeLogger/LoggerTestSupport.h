#pragma once
// What the logger's tests (and loupe-log's) share: the logger registered with a private bus, and small
// helpers around the programs they start.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/testing/PrivateBus.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/testing/ScopedVariable.h"

namespace kel::test {

using kel::testing::ScopedVariable;

// A private bus for the world with the kit's components and LoupeLogger registered (LoupeLogger
// /RegServer, as a child); fails the test when the registration does.
std::unique_ptr<testing::PrivateBus> BusWithLogger(const testing::PrivateWorld& world);

}  // namespace kel::test
