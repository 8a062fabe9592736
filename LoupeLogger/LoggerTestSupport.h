#pragma once
// What the logger's tests share with loupe-log's (the library kel::testing::logger): the logger registered
// with a private bus.
#include <memory>

#include "platform/testing/PrivateBus.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/testing/ScopedVariable.h"

namespace kel::test {

using kel::testing::ScopedVariable;

// A private bus for the world with the kit's components and LoupeLogger registered (LoupeLogger
// /RegServer, as a child); throws when the registration fails (PrivateBus::RegisterServer).
std::unique_ptr<testing::PrivateBus> BusWithLogger(const testing::PrivateWorld& world);

}  // namespace kel::test
