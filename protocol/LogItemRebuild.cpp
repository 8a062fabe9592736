/*
 * Turns the bytes of one pipe message back into a log item. The bytes are handed to a new stream
 * buffer object, the class id at their front is checked against the registry, and only then does
 * the COM loader create and fill the item. The answers of the registry check are kept in one
 * process-wide cache, which is emptied when the registry generation changes. Failures leave as
 * raised errors, not as return values.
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
#include "interfaces/KelStreamBuffer.h"
#include "platform/win/Registry.h"

namespace kel::loupe {
namespace {

// Both answers are remembered, so a refused class id that keeps arriving is also answered without
// the registry. The mutex guards the other three fields.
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
    if (cache.generation != generation) {
      cache.allowed.clear();
      cache.refused.clear();
      cache.generation = generation;
    }
    if (cache.allowed.count(clsid)) return true;
    if (cache.refused.count(clsid)) return false;
  }
  // The registry is read without holding the lock. Two threads that miss together both look the
  // class up, and a repeated insert into the same set does nothing.
  bool allowed = LookUpLogItemClass(clsid);
  std::lock_guard lock(cache.mutex);
  (allowed ? cache.allowed : cache.refused).insert(clsid);
  return allowed;
}

ComPtr<IKelLoupeLogItem> RebuildLogItem(const KelErrorContext& ctx, const BYTE* bytes, std::size_t count,
                                        KelSite site) {
  ComPtr<IKelStreamBuffer> buffer;
  HRESULT hr = CoCreateInstance(CLSID_KelStreamBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(buffer.Put()));
  if (FAILED(hr))
    KelThrowError(ctx, hr, code::kCreateComponentFailed, u"Create instance of KelStreamBuffer",
                  {{u"CLSID", CLSID_KelStreamBuffer}, {u"IID", IID_IKelStreamBuffer}}, site);

  hr = buffer->SetBuffer(bytes, static_cast<ULONG>(count));
  if (FAILED(hr))
    KelChainErrorFrom(ctx, hr, buffer.get(), IID_IKelStreamBuffer, u"Setting KelStreamBuffer buffer from pipe data",
                      site);

  ComPtr<IStream> stream;
  hr = buffer.As(&stream);
  if (FAILED(hr)) KelChainError(ctx, hr, u"Query the KelStreamBuffer for IStream pointer", site);

  // Fewer than 16 bytes hold no class id to check; the loader then fails reading the id, before it
  // has a class to create.
  if (count >= sizeof(CLSID)) {
    CLSID clsid;
    // Looked at in the raw bytes, not through the stream, so the stream still stands at its start
    // when the loader reads the id itself.
    std::memcpy(&clsid, bytes, sizeof clsid);
    if (!IsLogItemClass(clsid))
      KelThrowError(ctx, REGDB_E_CLASSNOTREG, code::kLoadFromStreamFailed, u"Load the KelLoupeLogItem from stream",
                    {{u"CLSID", clsid}}, site);
  }
  ComPtr<IKelLoupeLogItem> item;
  hr = OleLoadFromStream(stream.get(), IID_IKelLoupeLogItem, item.PutVoid());
  if (FAILED(hr))
    KelThrowError(ctx, hr, code::kLoadFromStreamFailed, u"Load the KelLoupeLogItem from stream", {}, site);
  return item;
}

}  // namespace kel::loupe
