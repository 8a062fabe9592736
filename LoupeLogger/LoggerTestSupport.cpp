/*
 * Gives tests a private bus with the logger registered by its own program.
 */
#include "LoupeLogger/LoggerTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/com/Apartment.h"
#include "platform/testing/Components.h"

namespace kel::test {

std::unique_ptr<testing::PrivateBus> BusWithLogger(const testing::PrivateWorld& world) {
  auto bus = std::make_unique<testing::PrivateBus>(world);
  testing::RegisterKitComponents({"libKelLoupe.so", "libKelLoupePoll.so"});
  auto reg = testing::ChildProcess::Start(testing::BinDir() / "LoupeLogger", {"/RegServer"}, world.Root() / "reg");
  // ASSERT cannot be used in a function returning a value, so a failed registration is reported
  // and the bus returned anyway.
  EXPECT_EQ(reg.Wait(), 0) << "LoupeLogger /RegServer failed";
  return bus;
}

}  // namespace kel::test
