// What the bus stub unmarshals from a peer without sd-bus's checks: a batch of one-way calls, plain bytes,
// is split into calls or refused without fault, and the values of each call are read as the stub reads a
// described member's arguments (the wire's forms of Wire.h) without fault, freeing all they hold.
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/bus/internal/Batch.h"
#include "platform/bus/internal/Connection.h"
#include "platform/bus/internal/Wire.h"
#include "platform/com/Apartment.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/fuzz/FuzzCheck.h"

namespace {

using namespace kel::bus;

// The harness's own world and bus, for its whole life (a crash ends the daemon with the process).
struct World {
  kel::testing::PrivateWorld world;
  kel::testing::PrivateBus bus{world};
  std::shared_ptr<Connection> connection;
};
World* g_world = nullptr;

// The base type a complete wire type stands for, or VT_EMPTY for one no described member takes.
VARTYPE TypeOf(char type, std::string_view contents) {
  switch (type) {
    case SD_BUS_TYPE_INT16: return VT_I2;
    case SD_BUS_TYPE_BOOLEAN: return VT_BOOL;
    case SD_BUS_TYPE_INT32: return VT_I4;
    case SD_BUS_TYPE_DOUBLE: return VT_R8;
    case SD_BUS_TYPE_STRING: return VT_BSTR;
    case SD_BUS_TYPE_STRUCT: return contents == "qv" ? VT_VARIANT : contents == "sosay" ? VT_UNKNOWN : VT_EMPTY;
    default: return VT_EMPTY;
  }
}

void ReadCall(sd_bus_message* call) {
  const char* sender = sd_bus_message_get_sender(call);
  WireContext ctx{*g_world->connection, sender ? sender : ""};
  if (sd_bus_message_rewind(call, 1) < 0) return;
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(call, &type, &contents) <= 0) return;
    VARTYPE vt = TypeOf(type, contents ? contents : "");
    if (vt == VT_EMPTY) return;
    alignas(VARIANT) unsigned char cell[sizeof(VARIANT)] = {};
    int r = ReadValue(call, vt, cell, IID_IUnknown, ctx);
    FreeValue(vt, cell);
    if (r < 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KEL_FUZZ_CHECK(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  static World world;
  g_world = &world;
  KEL_FUZZ_CHECK(SUCCEEDED(Connection::ForThisThread(&world.connection)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Connection& connection = *g_world->connection;
  Message batch;
  KEL_FUZZ_CHECK(SUCCEEDED(connection.NewCall(connection.UniqueName(), kObjectRoot, kBatchInterface, kBatchMember, &batch)));
  KEL_FUZZ_CHECK(sd_bus_message_append_array(batch.get(), SD_BUS_TYPE_BYTE, data, size) >= 0);
  KEL_FUZZ_CHECK(sd_bus_message_seal(batch.get(), 1, 0) >= 0);
  KEL_FUZZ_CHECK(sd_bus_message_rewind(batch.get(), 1) >= 0);
  (void)SplitBatch(sd_bus_message_get_bus(batch.get()), batch.get(), [](Message call) { ReadCall(call.get()); });
  return 0;
}
