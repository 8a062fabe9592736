#include "platform/bus/internal/Connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/bus/BusCall.h"
#include "platform/bus/internal/Batch.h"
#include "platform/bus/internal/Proxy.h"
#include "platform/bus/internal/Stub.h"
#include "platform/bus/internal/Wire.h"
#include "platform/com/LocalServerHooks.h"
#include "platform/win/TimeSetting.h"
#include "platform/win/IdleHook.h"
#include "platform/win/LastError.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Text.h"
#include "platform/win/Thread.h"
#include "platform/win/Time.h"
#include "platform/win/WinError.h"

namespace kel::bus {

struct ThreadConnection {
  std::shared_ptr<Connection> connection;
  ~ThreadConnection() {
    if (connection) connection->Shutdown();
    connection.reset();  // a wait later in the thread's end finds no connection to send batches on
  }
};

namespace {

thread_local ThreadConnection t_connection;

// A thread about to wait sends the one-way calls it has gathered, and lets go of the last object it sent by value.
void SendThisThreadsBatches() {
  if (Connection* c = t_connection.connection.get()) c->SendBatchesWhenIdle();
  ForgetPersisted();
}
struct InstallIdleHook {
  InstallIdleHook() { kel::win::SetIdleHook(&SendThisThreadsBatches); }
} g_installIdleHook;

// {DABDC000-1998-11D1-B9E5-00805FCD9693} becomes DABDC000199811D1B9E500805FCD9693. Data1 to Data3
// lie in memory low byte first, hence the reversed indexes. Dashes and braces are left out because
// a bus object path does not allow them.
std::string Hex(const GUID& g) {
  std::string out;
  char buf[3];
  const auto* bytes = reinterpret_cast<const unsigned char*>(&g);
  // Data1..Data3 in their written order, then the eight bytes: the same digits as the registry form.
  const unsigned char order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (unsigned char i : order) {
    std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
    out += buf;
  }
  return out;
}

// Where sd_bus_open_user looks, for the message when nothing answers there.
std::string SessionAddressTried() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) return std::string("unix:path=") + r + "/bus";
  return "(no DBUS_SESSION_BUS_ADDRESS and no XDG_RUNTIME_DIR)";
}

// The session bus; an activated server whose daemon has no session configuration finds it through the
// starter address the daemon hands it.
int OpenBus(sd_bus** out, std::string* tried) {
  int r = sd_bus_open_user(out);
  if (r >= 0) return r;
  *tried = SessionAddressTried();
  const char* starter = std::getenv("DBUS_STARTER_ADDRESS");
  if (!starter || !*starter) return r;
  *tried += std::string(", then the starter address ") + starter;
  sd_bus* bus = nullptr;
  if ((r = sd_bus_new(&bus)) < 0) return r;
  // Marking the bus as a client makes sd-bus send the hello on start, without which the daemon
  // assigns no unique name.
  if ((r = sd_bus_set_address(bus, starter)) < 0 || (r = sd_bus_set_bus_client(bus, 1)) < 0 ||
      (r = sd_bus_start(bus)) < 0) {
    sd_bus_unref(bus);
    return r;
  }
  *out = bus;
  return r;
}

struct PendingCall {
  std::uint64_t* repliesRead = nullptr;  // the connection's count, which tells a serving step to stop
  bool done = false;
  Message reply;
};

int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<PendingCall*>(userdata);
  pending->reply.reset(sd_bus_message_ref(m));
  pending->done = true;
  ++*pending->repliesRead;
  return 1;
}

}  // namespace

std::string ClassPath(REFCLSID clsid) { return std::string(kObjectRoot) + "/class/" + Hex(clsid); }

// Reuses the thread's connection until it breaks, then opens a new one. Proxies of the broken
// connection stay with it and do not move over. On failure the activation message names the
// addresses tried.
HRESULT Connection::ForThisThread(std::shared_ptr<Connection>* out) {
  if (t_connection.connection && !t_connection.connection->broken_) {
    *out = t_connection.connection;
    return S_OK;
  }
  if (t_connection.connection) {
    t_connection.connection->Shutdown();
    t_connection.connection.reset();
  }
  sd_bus* bus = nullptr;
  std::string tried;
  int r = OpenBus(&bus, &tried);
  if (r >= 0) {
    const char* unique = nullptr;
    r = sd_bus_get_unique_name(bus, &unique);  // waits for the bus's hello: a dead address fails here
    if (r < 0) sd_bus_unref(bus);
  }
  if (r < 0) {
    // When OpenBus succeeded but the hello failed, tried is still empty.
    if (tried.empty()) tried = SessionAddressTried();
    kel::com::SetActivationMessage(kel::ToUtf16("no session bus reachable at " + tried + ": " + std::strerror(-r)));
    return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
  }
  auto connection = std::make_shared<Connection>(bus);
  if (!connection->Attach()) return HRESULT_FROM_WIN32(GetLastError());
  // Stored after Attach has succeeded, so a connection that nobody serves is not handed out later.
  t_connection.connection = connection;
  *out = std::move(connection);
  return S_OK;
}

std::shared_ptr<Connection> Connection::Existing() { return t_connection.connection; }

Connection::Connection(sd_bus* bus)
    : bus_(bus), ownerThread_(GetCurrentThreadId()), ownUid_(geteuid()), batches_(std::make_unique<CallBatches>()) {
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(bus_, &unique) >= 0 && unique) unique_ = unique;
}

Connection::~Connection() {
  std::lock_guard lock(busLock_);
  sd_bus_flush_close_unref(bus_);
}

bool Connection::Attach() {
  if (sd_bus_add_fallback(bus_, &fallback_, kObjectRoot, &Connection::OnIncoming, this) < 0) {
    SetLastError(ERROR_OUTOFMEMORY);
    return false;
  }
  std::weak_ptr<Connection> weak = weak_from_this();
  wakeFd_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd_) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return false;
  }
  wakeSource_ = kel::win::AttachQueueSource(wakeFd_.get(), [weak, fd = wakeFd_.get()] {
    std::uint64_t drained;
    [[maybe_unused]] auto n = read(fd, &drained, sizeof drained);
    if (auto c = weak.lock()) c->Serve();
  });
  busSource_ = kel::win::AttachQueueSource(sd_bus_get_fd(bus_), [weak] {
    if (auto c = weak.lock()) c->Serve();
  });
  if (wakeSource_ > 0 && busSource_ > 0) return true;
  for (int* source : {&wakeSource_, &busSource_}) {
    if (*source > 0) kel::win::DetachQueueSource(*source);
    *source = -1;
  }
  return false;
}

void Connection::Shutdown() {
  for (int* source : {&wakeSource_, &busSource_}) {
    if (*source > 0) kel::win::DetachQueueSource(*source);
    *source = -1;
  }
  Exports exports;
  {
    std::lock_guard lock(busLock_);
    SendBatchesLocked();
    exports.swap(exports_);
    exportPaths_.clear();
    for (auto& [peer, track] : tracks_) sd_bus_track_unref(track);
    tracks_.clear();
    watches_.clear();  // nobody will report a peer gone any more
    sd_bus_slot_unref(fallback_);
    fallback_ = nullptr;
    broken_ = true;  // nobody serves it any more: calls on it fail instead of waiting
  }
  work_.clear();
  exports.clear();  // released outside the lock: a release may reach other objects
}

void Connection::Serve() {
  SendBatches();  // whatever sd-bus answers by itself comes after them too
  // A call waiting further up this thread's stack returns as soon as its reply is read: what came after the
  // reply is served after the caller has its answer, from the loop, woken for it.
  const std::uint64_t replies = repliesRead_;
  while (repliesRead_ == replies && Step()) {
  }
  if (repliesRead_ != replies) WakeIfQueued();
}

bool Connection::Step() {
  // Queued work first: it arrived before anything sd-bus still holds.
  if (!work_.empty()) {
    Work work = std::move(work_.front());
    work_.pop_front();
    if (work.call) Dispatch(*this, work.call.get());
    else work.job();
    return true;
  }
  return ReadOne() > 0;
}

int Connection::ReadOne() {
  int r;
  {
    std::lock_guard lock(busLock_);
    if (broken_) return -ENOTCONN;
    r = sd_bus_process(bus_, nullptr);
  }
  if (r >= 0) return r;
  // The daemon went away or closed us: stop watching the descriptor (it stays readable) and fail calls.
  {
    std::lock_guard lock(busLock_);
    broken_ = true;
  }
  if (busSource_ > 0) kel::win::DetachQueueSource(busSource_);
  busSource_ = -1;
  // A server without its bus has no clients left, and none can reach it again.
  if (publishedClasses_ > 0) PostQuitMessage(0);
  // Every peer has gone with the bus: whoever watches one is told.
  std::vector<std::uint64_t> due;
  for (const auto& [token, watch] : watches_) due.push_back(token);
  for (std::uint64_t token : due) RunWatch(token);
  return r;
}

void Connection::WakeIfQueued() {
  uint64_t due = UINT64_MAX;
  bool queued = !work_.empty();
  if (!queued) {
    std::lock_guard lock(busLock_);
    // sd-bus says "now" while it holds messages it has read already (or peers it must report gone).
    queued = !broken_ && sd_bus_get_timeout(bus_, &due) > 0 && due == 0;
  }
  if (!queued || !wakeFd_) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(wakeFd_.get(), &one, sizeof one);
}

int Connection::OnIncoming(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* c = static_cast<Connection*>(self);
  if (sd_bus_message_get_type(m, nullptr) != 0) {
    uint8_t type = 0;
    sd_bus_message_get_type(m, &type);
    if (type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
  }
  if (!c->Admit(m)) {
    sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "only uid %u or root may call this server",
                               static_cast<unsigned>(c->ownUid_));
    return 1;
  }
  if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Introspectable", "Introspect")) {
    ReplyWithObjectXml(*c, m);
    return 1;
  }
  if (IsBatch(m)) {
    const int r = SplitBatch(c->bus_, m, [c](Message call) { c->work_.push_back({std::move(call), nullptr}); });
    if (r < 0) {
      std::fprintf(stderr, "kel bus: dropped the rest of a call batch from %s: %s\n",
                   sd_bus_message_get_sender(m) ? sd_bus_message_get_sender(m) : "?", std::strerror(-r));
    }
    return 1;
  }
  c->work_.push_back({Message(sd_bus_message_ref(m)), nullptr});
  return 1;
}

bool Connection::Admit(sd_bus_message* m) {
  const char* sender = sd_bus_message_get_sender(m);
  if (!sender) return true;  // a direct connection carries no sender; the bus always names one
  auto it = uids_.find(sender);
  if (it == uids_.end()) {
    sd_bus_creds* creds = nullptr;
    uid_t euid = static_cast<uid_t>(-1);
    if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID, &creds) >= 0) sd_bus_creds_get_euid(creds, &euid);
    sd_bus_creds_unref(creds);
    const bool admitted = euid == ownUid_ || euid == 0;
    uids_.emplace(sender, euid);
    TrackPeer(sender);  // a caller that has gone already is forgotten again at once: its entry with it
    if (!admitted) {
      // Once per caller connection: the cache answers its later calls.
      std::fprintf(stderr, "kel bus: refused calls from %s (uid %d): only uid %u or root may call\n", sender,
                   static_cast<int>(euid), static_cast<unsigned>(ownUid_));
    }
    return admitted;
  }
  return it->second == ownUid_ || it->second == 0;
}

// Watches a peer so that its references can be dropped when it leaves. Well-known names are
// skipped, among them the name ActivateLocalServer passes for a class object.
void Connection::TrackPeer(const std::string& peer) {
  if (!IsUniqueName(peer) || tracks_.count(peer)) return;
  sd_bus_track* track = nullptr;
  // Admit gets here from within sd_bus_process, where Serve already holds busLock_, so the lock
  // must let its own thread in again.
  std::lock_guard lock(busLock_);
  if (sd_bus_track_new(bus_, &track, &Connection::OnTrackEmpty, this) < 0) return;
  if (sd_bus_track_add_name(track, peer.c_str()) < 0) {
    sd_bus_track_unref(track);
    OnPeerGone(peer);  // it has gone already
    return;
  }
  tracks_.emplace(peer, track);
}

int Connection::OnTrackEmpty(sd_bus_track* track, void* self) {
  auto* c = static_cast<Connection*>(self);
  for (auto& [peer, t] : c->tracks_) {
    if (t != track) continue;
    std::string gone = peer;
    c->work_.push_back({nullptr, [weak = c->weak_from_this(), gone] {
                          if (auto conn = weak.lock()) conn->OnPeerGone(gone);
                        }});
    break;
  }
  return 1;  // anything else makes sd-bus call it again at once
}

void Connection::OnPeerGone(const std::string& peer) {
  std::vector<ComPtr<IUnknown>> released;
  if (auto t = tracks_.find(peer); t != tracks_.end()) {
    std::lock_guard lock(busLock_);
    sd_bus_track_unref(t->second);
    tracks_.erase(t);
  }
  uids_.erase(peer);
  released = TakeExports([&](Export& e) {
    e.refs.erase(peer);
    return e.refs.empty();
  });
  std::vector<std::pair<ComPtr<IClassFactory>, ULONG>> unlocks;  // the locks the peer left on classes
  for (auto& [path, e] : exports_) {
    auto l = e.locks.find(peer);
    if (l == e.locks.end()) continue;
    ComPtr<IClassFactory> factory;
    e.object->QueryInterface(IID_PPV_ARGS(factory.Put()));
    if (factory) unlocks.emplace_back(std::move(factory), l->second);
    e.locks.erase(l);
  }
  {
    std::lock_guard lock(proxyLock_);
    gonePeers_.push_back(peer);
    if (gonePeers_.size() > 256) gonePeers_.erase(gonePeers_.begin());
  }
  released.clear();
  for (auto& [factory, n] : unlocks) {
    while (n-- > 0) factory->LockServer(FALSE);
  }
  std::vector<std::uint64_t> due;
  for (const auto& [token, watch] : watches_)
    if (watch.first == peer) due.push_back(token);
  for (std::uint64_t token : due) RunWatch(token);
}

void Connection::RunWatch(std::uint64_t token) {
  // Looked up again each time: an earlier onGone may have cancelled this one.
  auto it = watches_.find(token);
  if (it == watches_.end()) return;
  std::function<void()> onGone = std::move(it->second.second);
  watches_.erase(it);
  onGone();
}

std::uint64_t Connection::WatchPeer(const std::string& peer, std::function<void()> onGone) {
  const std::uint64_t token = nextWatch_++;
  watches_.emplace(token, std::make_pair(peer, std::move(onGone)));
  if (PeerGone(peer)) {
    work_.push_back({nullptr, [weak = weak_from_this(), token] {
                       if (auto conn = weak.lock()) conn->RunWatch(token);
                     }});
  } else {
    TrackPeer(peer);
  }
  return token;
}

void Connection::UnwatchPeer(std::uint64_t token) { watches_.erase(token); }

bool Connection::PeerGone(const std::string& peer) {
  std::lock_guard lock(proxyLock_);
  return std::find(gonePeers_.begin(), gonePeers_.end(), peer) != gonePeers_.end();
}

HRESULT Connection::NewCall(const std::string& destination, const std::string& path, const std::string& interface,
                            const char* member, Message* out) {
  sd_bus_message* m = nullptr;
  std::lock_guard lock(busLock_);
  int r = sd_bus_message_new_method_call(bus_, &m, destination.c_str(), path.c_str(), interface.c_str(), member);
  if (r < 0) return FromErrno(r);
  out->reset(m);
  return S_OK;
}

HRESULT Connection::Call(sd_bus_message* call, DWORD timeoutMs, Message* reply, WhileWaiting serving) {
  if (GetCurrentThreadId() != ownerThread_) return RPC_E_WRONG_THREAD;
  PendingCall pending;
  pending.repliesRead = &repliesRead_;
  sd_bus_slot* slot = nullptr;
  {
    std::lock_guard lock(busLock_);
    if (broken_) return RPC_E_DISCONNECTED;
    SendBatchesLocked();
    // sd-bus's own time-out comes later than ours, so that ours decides.
    const uint64_t usec = (static_cast<uint64_t>(timeoutMs) + 1000) * 1000;
    int r = sd_bus_call_async(bus_, &slot, call, &OnReply, &pending, usec);
    if (r >= 0) r = sd_bus_flush(bus_);
    if (r < 0) {
      sd_bus_slot_unref(slot);
      return r == -ENOTCONN || r == -ECONNRESET ? RPC_E_DISCONNECTED : FromErrno(r);
    }
  }
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  // One message at a time, in the order they came, so the wait ends on the reply and nothing that arrived
  // after it runs first. Waits on this connection's descriptor and the thread's sent messages directly: one
  // wake and no epoll round per reply.
  const int fd = sd_bus_get_fd(bus_);
  while (!pending.done && !broken_) {
    if (serving == WhileWaiting::ServeIncoming ? Step() : ReadOne() > 0) continue;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    const DWORD left = static_cast<DWORD>(deadline - now);
    if (serving == WhileWaiting::ServeIncoming) {
      kel::win::ServeSentUntilReadable(fd, left);
    } else {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    }
  }
  {
    std::lock_guard lock(busLock_);
    sd_bus_slot_unref(slot);  // no callback after this
  }
  WakeIfQueued();
  if (!pending.done) return broken_ ? RPC_E_DISCONNECTED : RPC_E_TIMEOUT;
  *reply = std::move(pending.reply);
  if (sd_bus_message_is_method_error(reply->get(), nullptr)) return ReadReplyResult(reply->get());
  return S_OK;
}

HRESULT Connection::Send(sd_bus_message* m, bool expectReply) {
  std::lock_guard lock(busLock_);
  if (broken_) return RPC_E_DISCONNECTED;
  SendBatchesLocked();
  if (!expectReply) sd_bus_message_set_expect_reply(m, 0);
  int r = sd_bus_send(bus_, m, nullptr);
  if (r >= 0) r = sd_bus_flush(bus_);
  return r < 0 ? RPC_E_DISCONNECTED : S_OK;
}

HRESULT Connection::Post(const std::string& destination, const std::string& path, const std::string& interface,
                         const char* member, const std::function<int(WireOut&)>& write) {
  if (IsUniqueName(destination)) {
    BatchEntry entry;
    if (int r = write(entry); r < 0) return FromArgumentErrno(r);
    std::lock_guard lock(busLock_);
    if (broken_) return RPC_E_DISCONNECTED;
    bool full = false;
    if (int r = batches_->Add(destination, path, interface, member, entry, &full); r < 0) return FromArgumentErrno(r);
    batched_.store(true);
    if (full) {
      SendBatchesLocked();
    } else {
      FlushBy(batches_->Since() + kMaxBatchDelay);
    }
    return S_OK;
  }
  // A well-known name may change hands between two calls: each goes on its own, as the bus routes it then.
  Message call;
  if (HRESULT hr = NewCall(destination, path, interface, member, &call); FAILED(hr)) return hr;
  MessageOut out(call.get());
  if (int r = write(out); r < 0) return FromArgumentErrno(r);
  return Send(call.get());
}

void Connection::SendBatches() {
  if (!batched_.load()) return;
  std::lock_guard lock(busLock_);
  SendBatchesLocked();
}

void Connection::SendBatchesWhenIdle() {
  if (!batched_.load()) return;
  std::lock_guard lock(busLock_);
  if (batches_->Empty() || broken_) return;
  // A connection that sent a moment ago lets what follows gather until kMinBatchGap has passed: a lone call
  // still leaves as its thread waits, while calls that come faster than that travel many to a message
  // instead of one message each, which the daemon and every client would have to take apart.
  const auto due = lastSent_ + kMinBatchGap;
  if (due <= CallBatches::Clock::now()) {
    SendBatchesLocked();
    return;
  }
  heldWhileIdle_ = true;
  FlushBy(due);
}

void Connection::SendStaleBatches() {
  std::lock_guard lock(busLock_);
  flusherAt_ = {};
  if (batches_->Empty() || broken_) return;
  auto due = batches_->Since() + kMaxBatchDelay;
  if (heldWhileIdle_) due = std::min(due, lastSent_ + kMinBatchGap);
  if (due <= CallBatches::Clock::now()) {
    SendBatchesLocked();
    return;
  }
  FlushBy(due);  // these were started after the ones it came for
}

void Connection::FlushBy(CallBatches::Clock::time_point due) {
  if (flusherAt_ != CallBatches::Clock::time_point{} && flusherAt_ <= due) return;
  if (SendBatchesBy(shared_from_this(), due)) {
    flusherAt_ = due;
  } else {
    SendBatchesLocked();
  }
}

void Connection::SendBatchesLocked() {
  if (batches_->Empty()) return;
  // A failure means the connection has closed: the next serving step finds that out and fails what follows.
  batches_->Send(bus_);
  batched_.store(false);
  lastSent_ = CallBatches::Clock::now();
  heldWhileIdle_ = false;
  if (std::exchange(flusherAt_, {}) != CallBatches::Clock::time_point{}) BatchesSent(this);
}

// Returns the path under which peer can reach object and counts one reference for that peer. The
// IUnknown pointer is the key, since COM gives an object one identity: exporting it through two
// interfaces yields one path with two interfaces listed.
std::string Connection::ExportObject(IUnknown* object, REFIID iid, const std::string& peer) {
  ComPtr<IUnknown> identity;
  object->QueryInterface(IID_IUnknown, identity.PutVoid());
  std::string path;
  if (auto it = exportPaths_.find(identity.get()); it != exportPaths_.end()) {
    path = it->second;
  } else {
    path = std::string(kObjectRoot) + "/object/" + std::to_string(nextObject_++);
    exportPaths_.emplace(identity.get(), path);
    Export& e = exports_[path];
    e.path = path;
    e.object = identity;
  }
  Export& e = exports_[path];
  if (std::find(e.interfaces.begin(), e.interfaces.end(), iid) == e.interfaces.end()) e.interfaces.push_back(iid);
  ++e.refs[peer];
  TrackPeer(peer);
  return path;
}

Connection::Export* Connection::FindExport(std::string_view path) {
  auto it = exports_.find(path);
  return it == exports_.end() ? nullptr : &it->second;
}

void Connection::ShareExport(std::string_view path, const std::string& peer, REFIID iid) {
  auto it = exports_.find(path);
  if (it == exports_.end() || !IsUniqueName(peer)) return;
  Export& e = it->second;
  if (std::find(e.interfaces.begin(), e.interfaces.end(), iid) == e.interfaces.end()) e.interfaces.push_back(iid);
  ++e.refs[peer];
  TrackPeer(peer);  // gone already: its references go at once
}

void Connection::ReleaseExport(std::string_view path, const std::string& peer, ULONG n) {
  auto it = exports_.find(path);
  if (it == exports_.end()) return;
  auto r = it->second.refs.find(peer);
  if (r == it->second.refs.end()) return;  // nothing of this peer's: another connection cannot release it
  r->second = n >= r->second ? 0 : r->second - n;
  if (r->second == 0) it->second.refs.erase(r);
  if (!it->second.isClass && it->second.refs.empty()) DropExport(it);
}

std::vector<ComPtr<IUnknown>> Connection::TakeExports(const std::function<bool(Export&)>& drop) {
  std::vector<ComPtr<IUnknown>> taken;
  for (auto it = exports_.begin(); it != exports_.end();) {
    if (drop(it->second) && !it->second.isClass) {
      taken.push_back(std::move(it->second.object));
      exportPaths_.erase(taken.back().get());
      it = exports_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

HRESULT Connection::LockServerFor(std::string_view path, const std::string& peer, IClassFactory* factory, bool lock) {
  auto it = exports_.find(path);
  if (it == exports_.end() || !IsUniqueName(peer)) return factory->LockServer(lock);
  std::map<std::string, ULONG>& locks = it->second.locks;
  if (lock) {
    const HRESULT hr = factory->LockServer(TRUE);
    if (SUCCEEDED(hr)) {
      ++locks[peer];
      TrackPeer(peer);  // gone already: its lock ends at once
    }
    return hr;
  }
  auto l = locks.find(peer);
  if (l == locks.end()) return S_OK;
  if (--l->second == 0) locks.erase(l);
  return factory->LockServer(FALSE);
}

void Connection::DropExport(Exports::iterator it) {
  ComPtr<IUnknown> released = std::move(it->second.object);
  exportPaths_.erase(released.get());
  exports_.erase(it);
}

std::vector<std::string> Connection::ExportPaths() const {
  std::vector<std::string> paths;
  for (const auto& [path, e] : exports_) paths.push_back(path);
  return paths;
}

HRESULT Connection::PublishClass(REFCLSID clsid, IUnknown* classObject, const std::string& busName) {
  if (GetCurrentThreadId() != ownerThread_) return RPC_E_WRONG_THREAD;
  if (publishedClasses_ > 0 && busName != busName_) return E_INVALIDARG;  // one name per server process
  const std::string path = ClassPath(clsid);
  Export& e = exports_[path];
  e.path = path;
  e.object = ComPtr<IUnknown>::Share(classObject);
  e.interfaces = {IID_IClassFactory};
  e.isClass = true;
  if (publishedClasses_++ > 0) return S_OK;
  Message call, reply;
  HRESULT hr = NewCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName", &call);
  if (SUCCEEDED(hr)) hr = FromErrno(sd_bus_message_append(call.get(), "su", busName.c_str(), 4u /* do not queue */));
  // Serving nothing meanwhile: a call the bus held for this name must not find the classes about to be
  // published missing. It waits, and the thread's loop serves it.
  if (SUCCEEDED(hr)) hr = Call(call.get(), kActivationTimeoutMs, &reply, WhileWaiting::ServeNothing);
  uint32_t answer = 0;
  if (SUCCEEDED(hr)) hr = FromErrno(sd_bus_message_read(reply.get(), "u", &answer));
  if (SUCCEEDED(hr) && answer != 1 && answer != 4) {
    kel::com::SetActivationMessage(kel::ToUtf16("the bus name " + busName + " belongs to another process"));
    hr = HRESULT_FROM_WIN32(ERROR_SERVICE_ALREADY_RUNNING);
  }
  if (FAILED(hr)) {
    --publishedClasses_;
    exports_.erase(path);
    return hr;
  }
  busName_ = busName;
  return S_OK;
}

HRESULT Connection::WithdrawClass(REFCLSID clsid) {
  if (GetCurrentThreadId() != ownerThread_) return RPC_E_WRONG_THREAD;
  auto it = exports_.find(ClassPath(clsid));
  if (it == exports_.end() || !it->second.isClass) return CO_E_OBJNOTREG;
  it->second.withdrawing = true;
  if (--publishedClasses_ == 0 && !busName_.empty()) {
    // Released first: what the bus routed here until the release is answered while waiting for its reply,
    // and what comes later waits at the bus for the next activation.
    Message call, reply;
    if (SUCCEEDED(NewCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                          &call)) &&
        sd_bus_message_append(call.get(), "s", busName_.c_str()) >= 0) {
      Call(call.get(), kActivationTimeoutMs, &reply);
    }
    busName_.clear();
    Serve();
    // Objects handed out after the server chose to leave (calls it served between its last look at its lock
    // count and the release) are still held: it stays and serves them until their holders let go or go
    // away, rather than leave them dead, but no longer than kLeavingServeMs (a server may also leave because
    // it was told to, with clients still holding it). New clients meet the next instance: the name is gone.
    const ULONGLONG until =
        GetTickCount64() + kel::win::MillisecondsSetting("KEL_LEAVING_SERVE_MS", kLeavingServeMs);
    for (ULONGLONG now = GetTickCount64();
         !broken_ && now < until &&
         std::any_of(exports_.begin(), exports_.end(), [](const auto& e) { return !e.second.isClass; });
         now = GetTickCount64()) {
      kel::win::ServeIncoming(static_cast<DWORD>(until - now));
    }
    // What is still held then (by clients that outstayed the bound, or of a bus that has gone, whose clients
    // can neither reach nor release it) is released here, on this thread, while the server can still take
    // its objects down in order: not later from the thread's end, when the waits their teardown needs are gone.
    TakeExports([](Export&) { return true; }).clear();
  }
  it = exports_.find(ClassPath(clsid));
  if (it != exports_.end()) {
    ComPtr<IUnknown> released = std::move(it->second.object);
    exports_.erase(it);
  }
  return S_OK;
}

// Keeps one proxy per peer and path, so that equal remote objects compare equal here. The map
// holds plain pointers without a reference; ProxyGone removes them.
HRESULT Connection::ProxyFor(const std::string& peer, const std::string& path, REFIID knownIid, IUnknown** out) {
  ComPtr<Proxy> proxy;
  {
    std::lock_guard lock(proxyLock_);
    auto it = proxies_.find({peer, path});
    // Fails for a proxy whose last reference has just gone but which is still in the map. A new
    // proxy then takes over its entry.
    if (it != proxies_.end() && it->second->TryAddRef()) {
      proxy = ComPtr<Proxy>::Adopt(it->second);
      // Every reference that arrives over the bus is counted, so that they can be given back
      // together at the end.
      proxy->AddRemoteRef();
    } else {
      proxy = ComPtr<Proxy>::Adopt(new Proxy(shared_from_this(), peer, path));
      proxies_[{peer, path}] = proxy.get();
    }
  }
  if (GetCurrentThreadId() == ownerThread_) TrackPeer(peer);
  proxy->KnowsInterface(knownIid);
  *out = proxy.Detach();
  return S_OK;
}

void Connection::ProxyGone(Proxy* proxy, const std::string& peer, const std::string& path, ULONG remoteRefs) {
  {
    std::lock_guard lock(proxyLock_);
    auto it = proxies_.find({peer, path});
    // The pointer is compared because ProxyFor may already have put a successor under the same
    // key.
    if (it != proxies_.end() && it->second == proxy) proxies_.erase(it);
  }
  if (PeerGone(peer) || remoteRefs == 0) return;
  Message m;
  if (SUCCEEDED(NewCall(peer, path, "org.kel.IUnknown", "Release", &m)) &&
      sd_bus_message_append(m.get(), "u", static_cast<uint32_t>(remoteRefs)) >= 0) {
    Send(m.get());
  }
}

}  // namespace kel::bus
