#pragma once
// Inside the bus layer: the proxy of a remote object.
//
// One Proxy per (peer, path) per connection is the object's identity here; each interface asked of it gets a
// facet: hand-written for IClassFactory, IConnectionPointContainer, IConnectionPoint, IEnumConnections,
// ISupportErrorInfo and plain IDispatch, generic for every interface a registered type library describes (a
// dual interface's vtable is built from its members' proxy entries; a dispinterface answers Invoke by member
// name). Calls go out on the calling thread's connection; the remote references the proxy holds are released
// on the connection that received them when the last local reference goes.
//
// Thread safety: reference counts are atomic; lock_ guards the facet list and the known interfaces.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bus/internal/Connection.h"
#include "platform/bus/internal/Wire.h"

namespace kel::bus {

class Facet {
 public:
  virtual ~Facet() = default;
  virtual void* Interface() = 0;
  IID iid{};
};

// A proxy's QueryInterface answers this with the proxy itself (counted): how marshaling tells a proxy from a
// local object, to send the owner's reference on instead of a reference to the proxy.
inline constexpr IID IID_KelBusProxy = kel::MakeGuid("{6D1E4F20-3B7A-4C55-8E0D-2A9C61B4F7E3}");

class Proxy final : public IUnknown {
 public:
  Proxy(std::shared_ptr<Connection> owner, std::string peer, std::string path);
  ~Proxy();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  bool TryAddRef();
  const std::string& Peer() const { return peer_; }
  const std::string& Path() const { return path_; }
  void AddRemoteRef() { remoteRefs_.fetch_add(1); }
  void KnowsInterface(REFIID iid);

  // Reads the out values of a reply (or writes a reply's, in the stub).
  using Writer = std::function<int(sd_bus_message*, WireContext&)>;
  // Writes a call's arguments.
  using ArgWriter = std::function<int(WireOut&, WireContext&)>;
  // One call on the remote object through the calling thread's connection: writes the arguments, waits up to
  // timeoutMs (0: one-way, S_OK once handed to the connection, which may send it in a batch: Batch.h),
  // returns the far side's HRESULT and lets read take the out values of a successful reply.
  HRESULT Roundtrip(const std::string& interface, const char* member, const ArgWriter& write, const Writer& read,
                    DWORD timeoutMs);

 private:
  HRESULT MakeFacet(REFIID riid, std::unique_ptr<Facet>* out);

  std::atomic<ULONG> refs_{1};
  std::atomic<ULONG> remoteRefs_{1};
  const std::shared_ptr<Connection> owner_;
  const std::string peer_;
  const std::string path_;
  std::mutex lock_;
  std::vector<IID> known_;                       // the far side said it has these
  std::vector<std::unique_ptr<Facet>> facets_;  // live as long as the proxy
};

}  // namespace kel::bus
