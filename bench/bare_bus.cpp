/*
 * Runs a plain sd-bus service on its own thread and times calls to it. The constructor starts
 * Serve, which opens a connection, publishes the handlers and loops until the destructor sets
 * stop_. That connection is used on the serving thread alone; BareCallRate opens a separate one
 * for the caller.
 */
#include "bench/bare_bus.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <utility>

namespace kel::bench {

namespace {

// s points into the message, which outlives the reply call, so it is neither copied nor freed
// here.
int Echo(sd_bus_message* m, void*, sd_bus_error*) {
  const char* s = nullptr;
  if (sd_bus_message_read(m, "s", &s) < 0) return -EINVAL;
  return sd_bus_reply_method_return(m, "s", s);
}

int Take(sd_bus_message* m, void*, sd_bus_error*) {
  const char* s = nullptr;
  if (sd_bus_message_read(m, "s", &s) < 0) return -EINVAL;
  return sd_bus_reply_method_return(m, "");
}

int Signals(sd_bus_message* m, void* self, sd_bus_error*) {
  int n = 0;
  if (sd_bus_message_read(m, "i", &n) < 0) return -EINVAL;
  const auto* payload = static_cast<const std::string*>(self);
  sd_bus* bus = sd_bus_message_get_bus(m);
  for (int i = 0; i < n; ++i) sd_bus_emit_signal(bus, "/bench", "org.kel.Bench", "Note", "s", payload->c_str());
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kVtable[] = {SD_BUS_VTABLE_START(0),
                                 SD_BUS_METHOD("Echo", "s", "s", Echo, 0),
                                 SD_BUS_METHOD("Take", "s", "", Take, 0),
                                 SD_BUS_METHOD("Signals", "i", "", Signals, 0),
                                 SD_BUS_VTABLE_END};

}  // namespace

// ready lives in this stack frame, so the wait below also keeps it alive until Serve has used it
// for the last time.
BareBusPeer::BareBusPeer(std::string signalPayload) : payload_(std::move(signalPayload)) {
  std::atomic<bool> ready{false};
  thread_ = std::thread(&BareBusPeer::Serve, this, &ready);
  while (!ready) std::this_thread::yield();
}

BareBusPeer::~BareBusPeer() {
  stop_ = true;
  thread_.join();
}

void BareBusPeer::Serve(std::atomic<bool>* ready) {
  sd_bus* bus = nullptr;
  sd_bus_open_user(&bus);
  sd_bus_add_object_vtable(bus, nullptr, "/bench", "org.kel.Bench", kVtable, const_cast<std::string*>(&payload_));
  sd_bus_request_name(bus, kBareName, 0);
  *ready = true;
  while (!stop_) {
    // A positive result means there may be more to handle, so waiting is left until nothing is
    // pending. The wait is capped at 100000 microseconds, so an idle loop looks at stop_ about
    // every 0.1 s.
    if (sd_bus_process(bus, nullptr) > 0) continue;
    sd_bus_wait(bus, 100000);
  }
  sd_bus_flush_close_unref(bus);
}

double BareCallRate(const char* member, const std::string& text, int calls) {
  sd_bus* bus = nullptr;
  sd_bus_open_user(&bus);
  // The clock starts once the connection is open, so opening it is not counted.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    sd_bus_message* reply = nullptr;
    sd_bus_call_method(bus, kBareName, "/bench", "org.kel.Bench", member, nullptr, &reply, "s", text.c_str());
    sd_bus_message_unref(reply);
  }
  const double rate = calls / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sd_bus_flush_close_unref(bus);
  return rate;
}

}  // namespace kel::bench
