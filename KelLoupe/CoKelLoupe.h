#pragma once
// The in-process monitor: one object watches one log source and delivers its items to the connected sinks
// on the thread that bound it. Made only by display-name binding (KelLoupeClassObject).
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/com/ClassInfo.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/com/DispatchImpl.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/Moniker.h"
#include "platform/com/Object.h"
#include "common/FilterRecord.h"
#include "interfaces/KelLoupe.h"
#include "interfaces/KelLoupeLogItem.h"
#include "common/KelLoupeConnectionPoint.h"
#include "KelLoupe/MonitorCore.h"
#include "common/SinkList.h"

namespace kel::loupe {

class KelLoupeClassObject;

class CoKelLoupe final : public kel::com::Object<CoKelLoupe, kel::com::DispatchImpl<CoKelLoupe, IKelLoupe>,
                                                 ISupportErrorInfo, IConnectionPointContainer, IProvideClassInfo2,
                                                 IMoniker> {
 public:
  CoKelLoupe(std::u16string server, std::u16string source, std::optional<std::u16string> options,
             KelLoupeClassObject* owner);
  ~CoKelLoupe() override;

  HRESULT FinalConstruct();
  void FinalRelease();
  static const kel::com::TypeLibraryDescription& TypeLibrary();

  const std::u16string& Server() const { return core_->Server(); }
  const std::u16string& Source() const { return core_->Source(); }

  // IKelLoupe
  HRESULT STDMETHODCALLTYPE get_Server(BSTR* pbstrServer) override;
  HRESULT STDMETHODCALLTYPE get_Source(BSTR* pbstrSource) override;
  HRESULT STDMETHODCALLTYPE SendCommand(LONG lCommand, BSTR bstrCommand, BSTR* pbstrReply) override;
  HRESULT STDMETHODCALLTYPE get_StatusEvents(LONG* plStatusEvents) override;
  HRESULT STDMETHODCALLTYPE put_StatusEvents(LONG lStatusEvents) override;

  // ISupportErrorInfo
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;

  // IConnectionPointContainer
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

  // IProvideClassInfo2
  HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** ppTI) override;
  HRESULT STDMETHODCALLTYPE GetGUID(DWORD dwGuidKind, GUID* pGUID) override;

  // IMoniker (the monitor is its own moniker)
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) override;
  HRESULT STDMETHODCALLTYPE IsDirty() override;
  HRESULT STDMETHODCALLTYPE Load(IStream* pStm) override;
  HRESULT STDMETHODCALLTYPE Save(IStream* pStm, BOOL fClearDirty) override;
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* pcbSize) override;
  HRESULT STDMETHODCALLTYPE BindToObject(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riidResult,
                                         void** ppvResult) override;
  HRESULT STDMETHODCALLTYPE BindToStorage(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riid, void** ppvObj) override;
  HRESULT STDMETHODCALLTYPE Reduce(IBindCtx* pbc, DWORD dwReduceHowFar, IMoniker** ppmkToLeft,
                                   IMoniker** ppmkReduced) override;
  HRESULT STDMETHODCALLTYPE ComposeWith(IMoniker* pmkRight, BOOL fOnlyIfNotGeneric, IMoniker** ppmkComposite) override;
  HRESULT STDMETHODCALLTYPE Enum(BOOL fForward, IEnumMoniker** ppenumMoniker) override;
  HRESULT STDMETHODCALLTYPE IsEqual(IMoniker* pmkOtherMoniker) override;
  HRESULT STDMETHODCALLTYPE Hash(DWORD* pdwHash) override;
  HRESULT STDMETHODCALLTYPE IsRunning(IBindCtx* pbc, IMoniker* pmkToLeft, IMoniker* pmkNewlyRunning) override;
  HRESULT STDMETHODCALLTYPE GetTimeOfLastChange(IBindCtx* pbc, IMoniker* pmkToLeft, FILETIME* pFileTime) override;
  HRESULT STDMETHODCALLTYPE Inverse(IMoniker** ppmk) override;
  HRESULT STDMETHODCALLTYPE CommonPrefixWith(IMoniker* pmkOther, IMoniker** ppmkPrefix) override;
  HRESULT STDMETHODCALLTYPE RelativePathTo(IMoniker* pmkOther, IMoniker** ppmkRelPath) override;
  HRESULT STDMETHODCALLTYPE GetDisplayName(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR* ppszDisplayName) override;
  HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR pszDisplayName,
                                             ULONG* pchEaten, IMoniker** ppmkOut) override;
  HRESULT STDMETHODCALLTYPE IsSystemMoniker(DWORD* pdwMksys) override;

  // The connection point's work (it shares the monitor's reference count and lock).
  HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie);
  HRESULT Unadvise(DWORD dwCookie);
  HRESULT EnumConnections(IEnumConnections** ppEnum);

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

 private:
  HRESULT StartMonitoring();
  HRESULT StopMonitoring();
  bool OnWindowThread() const;
  // Off the window's thread, at the last release: the window forgets the monitor, holds the library loaded
  // until it is destroyed, and is told to close, which its own thread does when it next pumps.
  void DetachWindow();
  // The sinks a batch of items goes to: each occupied slot's sink and filter record (null: not fetched yet),
  // copied under the core's lock with the table's generation then. The window's thread only.
  struct SinkSnapshot {
    struct Entry {
      std::size_t slot;
      ComPtr<IDispatch> sink;
      std::shared_ptr<const FilterRecord> filter;
    };
    std::uint64_t generation = ~std::uint64_t{0};
    std::size_t slots = 0;
    std::vector<Entry> entries;
  };
  void OnReceiveLogItem();
  void Deliver(IKelLoupeLogItem* item, SinkSnapshot* sinks);
  // Calls visit(sink, filter) for each occupied slot until it returns false; filter is the record known for
  // the sink, null when it must be fetched.
  template <class Visit>
  void ForEachSink(SinkSnapshot* sinks, Visit&& visit);
  // Under the core's lock: the sinks or the filter table changed.
  void SinksChanged() { sinkGeneration_.store(sinkGeneration_.load(std::memory_order_relaxed) + 1); }
  // The sink's filter, fetched from it on its first item after an advise. Shared, so the item is filtered
  // with one record to the end while an advise or unadvise on another thread replaces the table's entry.
  HRESULT FetchFilter(IDispatch* sink, std::shared_ptr<const FilterRecord>* record);

  // Made and destroyed by the binding thread, which alone runs its procedure. Its user data points to this
  // monitor until DetachWindow clears it; the procedure reads it and takes its reference under the
  // process-wide window lock (CoKelLoupeDelivery.cpp), which DetachWindow also holds.
  HWND window_ = nullptr;
  // The thread running FinalRelease: the procedure still serves this monitor on it, inside the stop's wait.
  std::atomic<DWORD> releasingThread_{0};
  KelLoupeConnectionPoint<CoKelLoupe, DIID__IKelLoupeEvents> connectionPoint_{this};
  SinkList sinks_;  // under the core's lock, as is the filter table
  std::map<IDispatch*, std::shared_ptr<const FilterRecord>> filters_;  // null: fetched at the sink's next item
  // Changed under the core's lock with either of them; read without it by delivery, which copies them again
  // when it moved.
  std::atomic<std::uint64_t> sinkGeneration_{0};
  std::shared_ptr<MonitorCore> core_;
  HRESULT optionsResult_ = S_OK;
  std::u16string optionsText_;
  std::atomic<LONG> statusEvents_{1};
  ComPtr<ITypeInfo> classInfo_;
  KelLoupeClassObject* owner_;  // not a reference: the class object outlives every monitor
};

}  // namespace kel::loupe
