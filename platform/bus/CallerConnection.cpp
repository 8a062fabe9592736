/*
 * Tracks the caller being served on each thread and ties watches to that thread's bus connection.
 * Nested CallerScopes form a stack through a thread-local pointer, so they must end in reverse
 * order on the thread that made them. A ConnectionWatch keeps a token from WatchPeer and hands it
 * back through UnwatchPeer.
 */
#include "platform/bus/CallerConnection.h"

#include <utility>

#include "platform/bus/internal/Connection.h"
#include "platform/bus/internal/Proxy.h"
#include "platform/bus/internal/Stub.h"

namespace kel::bus {
namespace {

thread_local CallerScope* t_scope = nullptr;

}  // namespace

CallerScope::CallerScope(const char* sender) : sender_(sender), outer_(t_scope) { t_scope = this; }

CallerScope::~CallerScope() {
  // Restored before the jobs run: a job that calls AfterReply then reaches the outer scope or runs
  // at once, instead of growing the vector being iterated.
  t_scope = outer_;
  for (std::function<void()>& job : afterReply_) {
    try {
      job();
    } catch (...) {
      // A job's failure is its own: the jobs after it still run.
    }
  }
}

CallerScope* CallerScope::Current() { return t_scope; }

std::string CallerConnection() { return t_scope && t_scope->Sender() ? t_scope->Sender() : ""; }

int ConnectionProcessId(const std::string& connection) {
  std::shared_ptr<Connection> own = Connection::Existing();
  if (!own || !IsUniqueName(connection)) return 0;
  return own->PeerProcessId(connection);
}

int Connection::PeerProcessId(const std::string& peer) {
  sd_bus_creds* creds = nullptr;
  pid_t pid = 0;
  // On failure pid stays 0, which callers read as unknown.
  if (sd_bus_get_name_creds(bus_, peer.c_str(), SD_BUS_CREDS_PID, &creds) >= 0) sd_bus_creds_get_pid(creds, &pid);
  sd_bus_creds_unref(creds);
  return static_cast<int>(pid);
}

std::string ServingConnection(IUnknown* object) {
  if (!object) return {};
  Proxy* proxy = nullptr;
  if (FAILED(object->QueryInterface(IID_KelBusProxy, reinterpret_cast<void**>(&proxy))) || !proxy) return {};
  std::string peer = proxy->Peer();
  // Balances QueryInterface's reference; peer is already a separate string.
  proxy->Release();
  return peer;
}

ConnectionWatch::ConnectionWatch(const std::string& connection, std::function<void()> onGone) {
  std::shared_ptr<Connection> own = Connection::Existing();
  // Token 0 marks an empty watch, so Cancel does nothing.
  if (!own || connection.empty()) return;
  token_ = own->WatchPeer(connection, std::move(onGone));
  connection_ = own;
}

ConnectionWatch::~ConnectionWatch() { Cancel(); }

ConnectionWatch::ConnectionWatch(ConnectionWatch&& other) noexcept
    : connection_(std::move(other.connection_)), token_(std::exchange(other.token_, 0)) {}

ConnectionWatch& ConnectionWatch::operator=(ConnectionWatch&& other) noexcept {
  if (this != &other) {
    Cancel();
    connection_ = std::move(other.connection_);
    token_ = std::exchange(other.token_, 0);
  }
  return *this;
}

void ConnectionWatch::Cancel() {
  if (token_ == 0) return;
  // The weak pointer lets the connection end first; then only the token is cleared.
  if (auto own = connection_.lock()) own->UnwatchPeer(token_);
  token_ = 0;
}

}  // namespace kel::bus
