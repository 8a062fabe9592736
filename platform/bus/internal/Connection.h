#pragma once
// Inside the bus layer: a thread's connection to the session bus.
//
// Every thread that uses the bus gets its own sd-bus connection, opened on first use and attached to the
// thread's message queue (kel::win::AttachQueueSource), so GetMessage, MsgWaitForMultipleObjects, a foreign
// loop and the wait of an outgoing call all serve it on that thread. sd-bus handlers never run kit code: they
// queue the call, and the queue's serving step runs it after sd_bus_process has returned. That is what lets
// a single-threaded apartment serve incoming calls while it waits for the reply to its own outgoing call.
//
// Ownership and locks: the connection is shared (std::shared_ptr) by the thread that owns it and by the
// proxies made on it. Only the owner thread touches the export table, the work queue, the peers and the uid
// cache (no lock). busLock_ guards the sd_bus object itself, because a proxy released on another thread sends
// its remote Release from there, and the pending batches of one-way calls (Batch.h), which the owner fills and
// any thread may send. proxyLock_ guards the proxy map.
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/com/ClassFactory.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Guid.h"
#include "platform/win/UniqueFd.h"

namespace kel::bus {

class CallBatches;
class WireOut;
class Proxy;

// sd-bus message references.
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Object paths: one per published class, one per exported object.
std::string ClassPath(REFCLSID clsid);  // /org/kel/class/<32 hex digits>
// A connection's own name on the bus (":1.42"), as opposed to a well-known name a process may give up.
inline bool IsUniqueName(const std::string& name) { return !name.empty() && name[0] == ':'; }
inline constexpr char kObjectRoot[] = "/org/kel";

// What an outgoing call serves while it waits for its reply.
enum class WhileWaiting {
  ServeIncoming,  // the calls that arrived before the reply (re-entrance): an apartment keeps answering
  ServeNothing,   // nothing: what arrives waits for the thread's loop (taking the bus name, before the classes
                  // that are about to be published can answer)
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The calling thread's connection, opened and attached on first use. RPC_S_SERVER_UNAVAILABLE (HRESULT
  // form) with the activation message naming the address tried when no bus is reachable.
  static HRESULT ForThisThread(std::shared_ptr<Connection>* out);
  // The calling thread's connection if it has one.
  static std::shared_ptr<Connection> Existing();

  explicit Connection(sd_bus* bus);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& UniqueName() const { return unique_; }
  DWORD OwnerThread() const { return ownerThread_; }
  // Owner thread: the process id the daemon knows for a peer's unique name; 0 when it cannot say.
  int PeerProcessId(const std::string& peer);

  // Any thread: a new method call message.
  HRESULT NewCall(const std::string& destination, const std::string& path, const std::string& interface,
                  const char* member, Message* out);
  // Owner thread: sends the call and waits up to timeoutMs for its reply, serving sent messages and incoming
  // calls on this thread meanwhile. Messages are handled in the order they arrived: the call returns as soon as
  // its reply has been read, and what arrived after the reply waits for the thread's loop (woken for it), so a
  // call back that follows the reply meets a caller that has its answer. A failure reply becomes its HRESULT
  // with the far side's error object set as this thread's error info; the bus's own failures map to
  // RPC_E_DISCONNECTED, RPC_E_TIMEOUT, E_ACCESSDENIED, CO_E_SERVER_EXEC_FAILURE (see BusError.h).
  // The reply is handed back for error replies too, so a caller can tell bus errors apart by name.
  HRESULT Call(sd_bus_message* call, DWORD timeoutMs, Message* reply,
               WhileWaiting serving = WhileWaiting::ServeIncoming);
  // Any thread: sends without waiting (no reply expected).
  HRESULT Send(sd_bus_message* m, bool expectReply = false);
  // Owner thread: a one-way call whose arguments write writes. To a unique name it joins the pending batch
  // for that peer (Batch.h); otherwise it is made and sent on its own. A write that fails sends nothing.
  HRESULT Post(const std::string& destination, const std::string& path, const std::string& interface,
               const char* member, const std::function<int(WireOut&)>& write);
  // Any thread: sends the pending batches now.
  void SendBatches();
  // The owner thread, about to wait: sends them now, or once kMinBatchGap has passed since the last were sent.
  void SendBatchesWhenIdle();
  // The flusher thread: sends them if their time has come (kMaxBatchDelay after the first was added, or the
  // gap after the last send for batches held while the thread waits), else comes back then.
  void SendStaleBatches();

  // Owner thread. Exports object (its identity) for a peer, which now holds one more reference on it; the
  // object is answered at the returned path with the interface iid known to be there.
  std::string ExportObject(IUnknown* object, REFIID iid, const std::string& peer);
  // Owner thread. Publishes a class object at ClassPath(clsid) and, with the first class, takes busName.
  HRESULT PublishClass(REFCLSID clsid, IUnknown* classObject, const std::string& busName);
  // Owner thread. Withdraws it; with the last class the name is released first, and calls that were already
  // routed to this process are still served before the class object goes (creating through it answers
  // CO_E_SERVER_STOPPING, which sends the caller to the next instance). With the last class it then serves on
  // while objects it exported are still held by a peer, at most kLeavingServeMs, and releases what is still
  // held then.
  HRESULT WithdrawClass(REFCLSID clsid);

  // Any thread: the proxy for (peer, path) made on this connection, or a new one; it holds one more remote
  // reference than before (the one the message that named it handed over).
  HRESULT ProxyFor(const std::string& peer, const std::string& path, REFIID knownIid, IUnknown** out);
  // Called by a proxy whose last reference went: it leaves the map and its remote references are released.
  void ProxyGone(Proxy* proxy, const std::string& peer, const std::string& path, ULONG remoteRefs);
  // Whether the bus told this connection that peer has gone (its proxies then fail at once).
  bool PeerGone(const std::string& peer);
  // Owner thread (ConnectionWatch): onGone runs from the serving step once the bus reports peer gone, after
  // its references were released; queued at once when it has gone already. The token cancels it.
  std::uint64_t WatchPeer(const std::string& peer, std::function<void()> onGone);
  void UnwatchPeer(std::uint64_t token);

  // What an exported object is known to offer, for the stub and introspection.
  struct Export {
    std::string path;
    ComPtr<IUnknown> object;
    std::vector<IID> interfaces;          // marshaled for or answered by QueryInterface
    std::map<std::string, ULONG> refs;    // per peer connection
    std::map<std::string, ULONG> locks;   // a class's LockServer(TRUE) calls per peer connection
    bool isClass = false;
    bool withdrawing = false;  // a class being revoked: it creates nothing more (CO_E_SERVER_STOPPING)
  };
  Export* FindExport(std::string_view path);
  // Owner thread, from the stub: another connection (a proxy's holder) hands peer a reference to the export
  // at path, on interface iid; peer now holds one more and releases it itself.
  void ShareExport(std::string_view path, const std::string& peer, REFIID iid);
  // Owner thread, from the stub: peer releases n references on the export at path.
  void ReleaseExport(std::string_view path, const std::string& peer, ULONG n);
  // Owner thread, from the stub: peer locks the server through the class at path, or ends one of its own
  // locks (another connection's it cannot: S_OK, nothing changes). A peer's locks end with it.
  HRESULT LockServerFor(std::string_view path, const std::string& peer, IClassFactory* factory, bool lock);
  // Paths under prefix (for introspection's child nodes).
  std::vector<std::string> ExportPaths() const;

 private:
  friend struct ThreadConnection;
  bool Attach();
  void Shutdown();  // the owner thread ends
  void Serve();     // the queue sources: read and dispatch in order, until a waiting call's reply came or all is done
  bool Step();      // dispatches one queued call or job, else reads one message; false when there was nothing
  int ReadOne();    // one round of sd-bus (a message read and routed); 0: nothing waiting, < 0: the bus has gone
  void WakeIfQueued();  // makes the loop come back for what was left queued (the descriptor no longer shows it)
  void SendBatchesLocked();
  // Under busLock_: has the flusher come by `due` (sooner than it was to come), or sends now if it cannot.
  void FlushBy(std::chrono::steady_clock::time_point due);
  void TrackPeer(const std::string& peer);
  void OnPeerGone(const std::string& peer);
  void RunWatch(std::uint64_t token);
  bool Admit(sd_bus_message* m);
  using Exports = std::map<std::string, Export, std::less<>>;  // by path
  void DropExport(Exports::iterator it);
  // Asks drop of every export (it may change it) and takes those it says go, never a class, out of the
  // table; the caller releases them once done with the table: a release may reach other objects.
  std::vector<ComPtr<IUnknown>> TakeExports(const std::function<bool(Export&)>& drop);
  static int OnIncoming(sd_bus_message* m, void* self, sd_bus_error* error);
  static int OnTrackEmpty(sd_bus_track* track, void* self);

  std::recursive_mutex busLock_;
  sd_bus* bus_;
  std::string unique_;
  DWORD ownerThread_;
  uid_t ownUid_;
  int busSource_ = -1;
  kel::win::UniqueFd wakeFd_;  // an eventfd, attached as a queue source: written when work was left queued
  int wakeSource_ = -1;
  std::uint64_t repliesRead_ = 0;  // owner thread: replies read for calls waiting on this thread
  bool broken_ = false;  // the bus closed the connection; written under busLock_, read there by other threads
  sd_bus_slot* fallback_ = nullptr;
  std::unique_ptr<CallBatches> batches_;  // under busLock_
  std::atomic<bool> batched_{false};      // whether batches_ may hold calls: read without the lock
  // Under busLock_: when the flusher will come (none: the epoch), when batches last left, and whether those
  // pending were held back while the thread waited.
  std::chrono::steady_clock::time_point flusherAt_{};
  std::chrono::steady_clock::time_point lastSent_{};
  bool heldWhileIdle_ = false;

  // Owner thread only. Work queued by sd-bus handlers: an incoming call to dispatch, or (no call) a job.
  struct Work {
    Message call;
    std::function<void()> job;
  };
  std::deque<Work> work_;
  Exports exports_;
  std::unordered_map<IUnknown*, std::string> exportPaths_;  // identity -> path
  std::uint64_t nextObject_ = 1;
  std::map<std::string, sd_bus_track*> tracks_;             // peers this connection watches
  std::unordered_map<std::string, uid_t> uids_;             // admitted or refused callers, by unique name
  std::string busName_;                                     // the well-known name, while classes are published
  std::map<std::uint64_t, std::pair<std::string, std::function<void()>>> watches_;  // by token: peer, onGone
  std::uint64_t nextWatch_ = 1;
  int publishedClasses_ = 0;

  std::mutex proxyLock_;
  std::map<std::pair<std::string, std::string>, Proxy*> proxies_;  // not owning: a proxy removes itself
  std::vector<std::string> gonePeers_;                              // under proxyLock_
};

}  // namespace kel::bus
