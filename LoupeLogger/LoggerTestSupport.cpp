/*
 * Builds a private bus, then registers the kit's components and LoupeLogger, so that a client's
 * activation can start the logger there.
 */
#include "LoupeLogger/LoggerTestSupport.h"

#include "platform/testing/Components.h"

namespace kel::test {

std::unique_ptr<testing::PrivateBus> BusWithLogger(const testing::PrivateWorld& world) {
  auto bus = std::make_unique<testing::PrivateBus>(world);
  testing::RegisterKitComponents({"libKelLoupe.so", "libKelLoupePoll.so"});
  bus->RegisterServer(testing::BinDir() / "LoupeLogger");
  return bus;
}

}  // namespace kel::test
