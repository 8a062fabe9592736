#pragma once
// Inside the bus layer: where the values of an outgoing call are written. Either straight into an sd-bus
// message, or into an entry of a batch of one-way calls (Batch.h), which sd-bus never sees value by value:
// the same marshalling code (Wire.h) writes both, and the types and values it writes are the same.
//
// The calls mirror sd-bus's (sd_bus_message_append_basic and friends) and return 0 or a negative errno.
#include <cstddef>
#include <cstdint>

#include "platform/bus/internal/Connection.h"  // sd-bus

namespace kel::bus {

class WireOut {
 public:
  // A value of a basic type: value points at its C form (int for 'b'); a string type's value is the text.
  virtual int Basic(char type, const void* value) = 0;
  // An array of a fixed-size basic type, size in bytes.
  virtual int FixedArray(char type, const void* data, std::size_t size) = 0;
  // A container: 'r' (struct), 'e' (dict entry), 'v' or 'a', with its contents' signature.
  virtual int Open(char type, const char* contents) = 0;
  virtual int Close() = 0;

  int Text(const char* s) { return Basic(SD_BUS_TYPE_STRING, s); }
  int ObjectPath(const char* s) { return Basic(SD_BUS_TYPE_OBJECT_PATH, s); }
  int Bool(bool b) {
    const int v = b;
    return Basic(SD_BUS_TYPE_BOOLEAN, &v);
  }
  int I16(std::int16_t v) { return Basic(SD_BUS_TYPE_INT16, &v); }
  int U16(std::uint16_t v) { return Basic(SD_BUS_TYPE_UINT16, &v); }
  int I32(std::int32_t v) { return Basic(SD_BUS_TYPE_INT32, &v); }
  int U32(std::uint32_t v) { return Basic(SD_BUS_TYPE_UINT32, &v); }
  int Double(double v) { return Basic(SD_BUS_TYPE_DOUBLE, &v); }
  int Bytes(const void* data, std::size_t size) { return FixedArray(SD_BUS_TYPE_BYTE, data, size); }

 protected:
  ~WireOut() = default;
};

// Into an sd-bus message being built.
class MessageOut final : public WireOut {
 public:
  explicit MessageOut(sd_bus_message* m) : m_(m) {}
  int Basic(char type, const void* value) override { return sd_bus_message_append_basic(m_, type, value); }
  int FixedArray(char type, const void* data, std::size_t size) override {
    return sd_bus_message_append_array(m_, type, data, size);
  }
  int Open(char type, const char* contents) override { return sd_bus_message_open_container(m_, type, contents); }
  int Close() override { return sd_bus_message_close_container(m_); }

 private:
  sd_bus_message* m_;
};

}  // namespace kel::bus
