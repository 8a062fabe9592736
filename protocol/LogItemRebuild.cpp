/*
 * Turns the bytes of one message into a log item by pointing a reused stream buffer at them,
 * finding the class object for the id in their first 16 bytes, and letting that class load the
 * rest. Two caches cut the cost: a process-wide one, behind a mutex, of which class ids the
 * registry lists, and one in the rebuilder of the class objects already fetched. A class id found
 * in the second skips the first, so a registration change reaches a rebuilder only through
 * Refresh.
 */
#include "protocol/LogItemRebuild.h"

#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/com/Activation.h"
#include "platform/com/Persist.h"
#include "common/ChainError.h"
#include "common/ErrorCodes.h"
#include "common/KelRaise.h"
#include "platform/win/Registry.h"

namespace kel::loupe {
namespace {

struct ClassCache {
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::unordered_set<GUID> allowed;
  std::unordered_set<GUID> refused;
};

ClassCache& Cache() {
  static ClassCache cache;
  return cache;
}

// The key's existence is the whole test: no value is read, and failing to open it for whatever
// reason counts as not registered.
bool LookUpLogItemClass(REFCLSID clsid) {
  kel::win::RegistryKey key;
  return key.Open(HKEY_CLASSES_ROOT, u"KelLoupe\\LogItemClasses\\" + kel::GuidToString(clsid)) == ERROR_SUCCESS;
}

}  // namespace

bool IsLogItemClass(REFCLSID clsid) {
  ClassCache& cache = Cache();
  std::uint64_t generation = kel::win::RegistryGeneration();
  {
    std::lock_guard lock(cache.mutex);
    // Refusals go stale as well as permissions, so both sets are emptied when the generation
    // moves.
    if (cache.generation != generation) {
      cache.allowed.clear();
      cache.refused.clear();
      cache.generation = generation;
    }
    if (cache.allowed.count(clsid)) return true;
    if (cache.refused.count(clsid)) return false;
  }
  bool allowed = LookUpLogItemClass(clsid);
  std::lock_guard lock(cache.mutex);
  (allowed ? cache.allowed : cache.refused).insert(clsid);
  return allowed;
}

LogItemRebuilder::LogItemRebuilder() : state_(kel::com::CurrentActivationState()) {}

void LogItemRebuilder::Refresh() {
  kel::com::ActivationState now = kel::com::CurrentActivationState();
  if (now == state_) return;
  state_ = now;
  classes_.clear();
  // Stream and buffer go together: stream_ is an interface of the object in buffer_, and Rebuild
  // queries for it only when stream_ is empty, so keeping it would pair a new buffer with the old
  // stream.
  stream_.Reset();
  buffer_.Reset();
}

void LogItemRebuilder::MakeStreamBuffer(const KelErrorContext& ctx, const KelSite& site) {
  HRESULT hr = CoCreateInstance(CLSID_KelStreamBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(buffer_.Put()));
  if (FAILED(hr))
    KelThrowError(ctx, hr, code::kCreateComponentFailed, u"Create instance of KelStreamBuffer",
                  {{u"CLSID", CLSID_KelStreamBuffer}, {u"IID", IID_IKelStreamBuffer}}, site);
}

// The pointer returned is borrowed from classes_ and holds good until Refresh clears them; growth
// of the vector moves the ComPtr, not the factory. A refused or failed class throws before
// push_back, so it is tried afresh next time.
IClassFactory* LogItemRebuilder::FactoryOf(const KelErrorContext& ctx, REFCLSID clsid, const KelSite& site) {
  for (const LogItemClass& known : classes_) {
    if (known.clsid == clsid) return known.factory.get();
  }
  if (!IsLogItemClass(clsid))
    KelThrowError(ctx, REGDB_E_CLASSNOTREG, code::kLoadFromStreamFailed, u"Load the KelLoupeLogItem from stream",
                  {{u"CLSID", clsid}}, site);
  ComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(factory.Put()));
  if (FAILED(hr))
    KelThrowError(ctx, hr, code::kLoadFromStreamFailed, u"Load the KelLoupeLogItem from stream", {}, site);
  classes_.push_back({clsid, std::move(factory)});
  return classes_.back().factory.get();
}

ComPtr<IKelLoupeLogItem> LogItemRebuilder::Rebuild(const KelErrorContext& ctx, const BYTE* bytes, std::size_t count,
                                                   KelSite site) {
  if (!buffer_) MakeStreamBuffer(ctx, site);
  HRESULT hr = buffer_->SetBuffer(bytes, static_cast<ULONG>(count));
  if (FAILED(hr))
    KelChainErrorFrom(ctx, hr, buffer_.get(), IID_IKelStreamBuffer, u"Setting KelStreamBuffer buffer from pipe data",
                      site);
  // However the load ends, the buffer no longer points at bytes the reader reuses for the next message.
  struct LetGo {
    IKelStreamBuffer* buffer;
    ~LetGo() { buffer->SetBuffer(nullptr, 0); }
  } letGo{buffer_.get()};

  if (!stream_) {
    hr = buffer_.As(&stream_);
    if (FAILED(hr)) KelChainError(ctx, hr, u"Query the KelStreamBuffer for IStream pointer", site);
  }

  ComPtr<IKelLoupeLogItem> item;
  if (count < sizeof(CLSID)) {
    // Too short for a class id: the loader says what is wrong with it.
    hr = OleLoadFromStream(stream_.get(), IID_IKelLoupeLogItem, item.PutVoid());
  } else {
    CLSID clsid;
    std::memcpy(&clsid, bytes, sizeof clsid);
    IClassFactory* factory = FactoryOf(ctx, clsid, site);
    CLSID read;
    // The id was only copied out of bytes, so the stream still stands before it. Reading it again
    // moves past it: a 100-byte message leaves 84 bytes for the item.
    hr = ReadClassStm(stream_.get(), &read);  // the item's data follows
    if (SUCCEEDED(hr))
      hr = kel::com::LoadFromStreamWith(factory, clsid, stream_.get(), IID_IKelLoupeLogItem, item.PutVoid());
  }
  if (FAILED(hr))
    KelThrowError(ctx, hr, code::kLoadFromStreamFailed, u"Load the KelLoupeLogItem from stream", {}, site);
  return item;
}

ComPtr<IKelLoupeLogItem> RebuildLogItem(const KelErrorContext& ctx, const BYTE* bytes, std::size_t count,
                                        KelSite site) {
  return LogItemRebuilder().Rebuild(ctx, bytes, count, site);
}

}  // namespace kel::loupe
