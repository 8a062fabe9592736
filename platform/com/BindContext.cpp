// CreateBindCtx: a small bind context. It keeps the objects bound during an operation alive until it is
// released, a table of named object parameters and the bind options. There is no running object table.
#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "platform/com/Moniker.h"
#include "platform/com/Object.h"

namespace {

using kel::ComPtr;

// The access mode a new context starts with, until SetBindOptions replaces it.
constexpr DWORD kStgmReadWrite = 0x00000002;

// One mutex guards the bound list, the parameters and the options. References that are dropped are
// first moved into a local declared before the lock. Locals are destroyed in reverse order, so the
// release happens after unlocking; an object whose destructor calls back into this context would
// otherwise deadlock on the non-recursive mutex.
class CoBindCtx final : public kel::com::Object<CoBindCtx, IBindCtx> {
 public:
  HRESULT STDMETHODCALLTYPE RegisterObjectBound(IUnknown* punk) override {
    if (!punk) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    // Duplicates are kept: an object registered twice needs two revocations.
    bound_.push_back(ComPtr<IUnknown>::Share(punk));
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE RevokeObjectBound(IUnknown* punk) override {
    ComPtr<IUnknown> released;
    std::lock_guard lock(mutex_);
    // Compares raw interface pointers and removes the first match, so callers must pass the same
    // pointer they registered.
    auto it = std::find_if(bound_.begin(), bound_.end(), [&](const ComPtr<IUnknown>& p) { return p.get() == punk; });
    if (it == bound_.end()) return MK_E_NOTBOUND;
    released = std::move(*it);
    bound_.erase(it);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE ReleaseBoundObjects() override {
    std::vector<ComPtr<IUnknown>> released;
    {
      std::lock_guard lock(mutex_);
      // The swap empties the list under the lock, and the inner scope unlocks before the old
      // references are released.
      released.swap(bound_);
    }
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SetBindOptions(BIND_OPTS* pbindopts) override {
    if (!pbindopts || pbindopts->cbStruct < sizeof(BIND_OPTS)) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    // Only the BIND_OPTS part of a larger block is copied, so the stored size is set back to
    // match.
    options_ = *pbindopts;
    options_.cbStruct = sizeof(BIND_OPTS);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetBindOptions(BIND_OPTS* pbindopts) override {
    if (!pbindopts || pbindopts->cbStruct < sizeof(BIND_OPTS)) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    DWORD size = pbindopts->cbStruct;
    *pbindopts = options_;
    pbindopts->cbStruct = size;  // larger option blocks keep their own extra fields
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetRunningObjectTable(IRunningObjectTable** pprot) override {
    if (!pprot) return E_POINTER;
    *pprot = nullptr;
    return E_NOTIMPL;
  }

  HRESULT STDMETHODCALLTYPE RegisterObjectParam(LPOLESTR pszKey, IUnknown* punk) override {
    if (!pszKey || !punk) return E_INVALIDARG;
    ComPtr<IUnknown> replaced;
    std::lock_guard lock(mutex_);
    // A new key creates an empty slot, which leaves replaced null; an existing key hands over its
    // old object.
    ComPtr<IUnknown>& slot = params_[std::u16string(pszKey)];
    replaced = std::move(slot);
    slot = ComPtr<IUnknown>::Share(punk);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetObjectParam(LPOLESTR pszKey, IUnknown** ppunk) override {
    if (!ppunk) return E_POINTER;
    *ppunk = nullptr;
    if (!pszKey) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    auto it = params_.find(std::u16string(pszKey));
    if (it == params_.end()) return E_FAIL;
    // Copied under the lock, so a concurrent revoke cannot drop the object before the caller has
    // its reference.
    return it->second.CopyTo(ppunk);
  }

  HRESULT STDMETHODCALLTYPE EnumObjectParam(IEnumString** ppenum) override {
    if (!ppenum) return E_POINTER;
    *ppenum = nullptr;
    return E_NOTIMPL;
  }

  HRESULT STDMETHODCALLTYPE RevokeObjectParam(LPOLESTR pszKey) override {
    if (!pszKey) return E_INVALIDARG;
    ComPtr<IUnknown> released;
    std::lock_guard lock(mutex_);
    auto it = params_.find(std::u16string(pszKey));
    // An unknown key is S_FALSE here, still a success code, while GetObjectParam answers E_FAIL.
    if (it == params_.end()) return S_FALSE;
    released = std::move(it->second);
    params_.erase(it);
    return S_OK;
  }

 private:
  std::mutex mutex_;
  std::vector<ComPtr<IUnknown>> bound_;
  std::map<std::u16string, ComPtr<IUnknown>> params_;
  BIND_OPTS options_{sizeof(BIND_OPTS), 0, kStgmReadWrite, 0};
};

}  // namespace

// The output is cleared before the reserved argument is checked, so a refused call leaves null.
HRESULT CreateBindCtx(DWORD reserved, IBindCtx** ppbc) {
  if (!ppbc) return E_POINTER;
  *ppbc = nullptr;
  if (reserved != 0) return E_INVALIDARG;
  return kel::com::CreateObject<CoBindCtx>(nullptr, IID_PPV_ARGS(ppbc));
}
