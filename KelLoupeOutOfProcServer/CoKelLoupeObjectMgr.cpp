/*
 * Lets the clients of one source share a single pipe reader, by way of a map from source name to
 * pipe and client ids. Initialize adds a client, GetClientIDVector copies out a source's ids, and
 * RemoveClient takes one away. An entry joins the map only after its pipe has been created, so a
 * failed first subscription leaves no trace. Unknown sources and ids count as success, not as
 * errors.
 */
#include "KelLoupeOutOfProcServer/CoKelLoupeObjectMgr.h"

#include <algorithm>
#include <utility>

#include "common/ChainError.h"
#include "common/ErrorCodes.h"
#include "common/KelErrorInfoSaver.h"
#include "common/KelMethod.h"
#include "common/KelRaise.h"
#include "platform/com/Activation.h"
#include "platform/com/Bstr.h"
#include "platform/com/TaskMem.h"

namespace kel::loupe {
namespace {

// Takes the length from the BSTR itself, so embedded null characters stay part of the name;
// SysStringLen gives 0 for a null BSTR.
std::u16string TextOf(BSTR b) { return std::u16string(b, SysStringLen(b)); }

}  // namespace

void CoKelLoupeObjectMgr::FinalRelease() {
  // Subscriptions still open when the object goes close their pipes with it.
  for (auto& [name, entry] : objectMap_) entry.pipeInstance->StopThread();
  // Clearing drops only this object's references, so the threads are stopped explicitly
  // beforehand.
  objectMap_.clear();
  marshaler_.Release();
}

HRESULT CoKelLoupeObjectMgr::Initialize(IKelLoupeEventMgr* pEventMgr, BSTR bstrServer, BSTR bstrSource,
                                        LONG lClientID) {
  KelErrorContext ctx(CLSID_KelLoupeObjectMgr, IID_IKelLoupeObjectMgr, u"Initialize");
  return KelLoggingMethod(ctx, [&](HRESULT& result) {
    result = E_INVALIDARG;
    KEL_CHECK_PARAM(ctx, bstrSource);
    KEL_CHECK_PARAM(ctx, bstrServer);
    std::u16string source = TextOf(bstrSource);
    if (auto it = objectMap_.find(source); it != objectMap_.end()) {
      // The id is added without a search for duplicates, so a client that subscribes twice is
      // listed twice and needs two removals. The event manager and server passed in are not used
      // on this path.
      it->second.clientIds.push_back(lClientID);
      result = S_OK;
      return;
    }

    SourceEntry entry;
    // Server "." and source App give \\.\pipe\KelLoupe_App.
    entry.pipeName = u"\\\\" + TextOf(bstrServer) + u"\\pipe\\KelLoupe_" + source;
    result = CoCreateInstance(CLSID_KelLoupePipeInstance, nullptr, CLSCTX_ALL, IID_PPV_ARGS(entry.pipeInstance.Put()));
    if (FAILED(result))
      KelThrowError(ctx, result, code::kCreateComponentFailed, u"CoCreate CLSID_KelLoupePipeInstance Object",
                    {{u"CLSID", CLSID_KelLoupePipeInstance}, {u"IID", IID_IKelLoupePipeInstance}});
    kel::Bstr pipeName(entry.pipeName);
    result = entry.pipeInstance->Create(pEventMgr, bstrServer, pipeName.get());
    if (FAILED(result)) {
      {
        // Keeps the clean-up from replacing the error that Create left, which is chained below.
        KelErrorInfoSaver saver;
        entry.pipeInstance->StopThread();
      }
      KelChainErrorFrom(ctx, result, entry.pipeInstance.get(), IID_IKelLoupePipeInstance,
                        u"Creating a PipeInstance for New source");
    }
    entry.clientIds.push_back(lClientID);
    objectMap_.emplace(std::move(source), std::move(entry));
    result = S_OK;
  });
}

HRESULT CoKelLoupeObjectMgr::GetClientIDVector(BSTR bstrSource, LONG* plCount, LONG** pplClientIDs) {
  KelErrorContext ctx(CLSID_KelLoupeObjectMgr, IID_IKelLoupeObjectMgr, u"GetClientIDVector");
  return KelLoggingMethod(ctx, [&](HRESULT& result) {
    auto it = objectMap_.find(TextOf(bstrSource));
    result = S_OK;
    // Returns before either output is written, so callers should set the count to 0 beforehand.
    if (it == objectMap_.end()) return;
    const std::vector<LONG>& ids = it->second.clientIds;
    if (!plCount || !pplClientIDs) {
      result = E_POINTER;
      return;
    }
    *plCount = static_cast<LONG>(ids.size());
    if (ids.empty()) return;
    // The caller gets its own copy, to be freed with CoTaskMemFree; later subscriptions do not
    // change it.
    auto* out = static_cast<LONG*>(CoTaskMemAlloc(ids.size() * sizeof(LONG)));
    if (!out) {
      *plCount = 0;
      result = E_OUTOFMEMORY;
      return;
    }
    std::copy(ids.begin(), ids.end(), out);
    *pplClientIDs = out;
  });
}

HRESULT CoKelLoupeObjectMgr::RemoveClient(LONG lClientID, BSTR bstrSource) {
  KelErrorContext ctx(CLSID_KelLoupeObjectMgr, IID_IKelLoupeObjectMgr, u"RemoveClient");
  return KelLoggingMethod(ctx, [&] {
    auto it = objectMap_.find(TextOf(bstrSource));
    if (it == objectMap_.end()) return S_OK;
    std::vector<LONG>& ids = it->second.clientIds;
    auto at = std::find(ids.begin(), ids.end(), lClientID);
    if (at == ids.end()) return S_OK;
    // Removes one occurrence only: taking 4 from 4, 7, 4 leaves 7, 4 and the pipe open.
    ids.erase(at);
    if (!ids.empty()) return S_OK;
    // Moved out first, so the pipe instance outlives the erased entry and the map no longer lists
    // the source when its thread is stopped.
    ComPtr<IKelLoupePipeInstance> last = std::move(it->second.pipeInstance);
    objectMap_.erase(it);
    last->StopThread();
    return S_OK;
  });
}

// Counts sources, not clients: two clients on App give 1.
HRESULT CoKelLoupeObjectMgr::GetSize(LONG* plCount) {
  KelErrorContext ctx(CLSID_KelLoupeObjectMgr, IID_IKelLoupeObjectMgr, u"GetSize");
  return KelLoggingMethod(ctx, [&] {
    if (!plCount) return E_POINTER;
    *plCount = static_cast<LONG>(objectMap_.size());
    return S_OK;
  });
}

}  // namespace kel::loupe
