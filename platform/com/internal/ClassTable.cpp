#include "platform/com/internal/ClassTable.h"

#include <algorithm>
#include <tuple>

namespace kel::com {

namespace {
std::atomic<LocalServerActivator> g_localActivator{nullptr};
std::atomic<decltype(LocalClassPublisher::publish)> g_publish{nullptr};
std::atomic<decltype(LocalClassPublisher::withdraw)> g_withdraw{nullptr};
thread_local std::u16string t_activationMessage;
}  // namespace

ClassTable& ClassTable::Instance() {
  static auto* table = new ClassTable;  // never destroyed: libraries may revoke from their own destructors
  return *table;
}

HRESULT ClassTable::Register(REFCLSID clsid, IUnknown* classObject, DWORD context, DWORD flags, DWORD* cookie) {
  if (!cookie) return E_POINTER;
  *cookie = 0;
  if (!classObject || !(context & CLSCTX_ALL)) return E_INVALIDARG;
  DWORD c;
  {
    std::lock_guard lock(mutex_);
    c = nextCookie_++;
    entries_.push_back(
        {c, clsid, ComPtr<IUnknown>::Share(classObject), context, (flags & REGCLS_SUSPENDED) != 0, false});
    count_.store(entries_.size(), std::memory_order_release);
    revision_.fetch_add(1, std::memory_order_release);
  }
  // A suspended class reaches the bus at CoResumeClassObjects, together with the others suspended.
  if (!(flags & REGCLS_SUSPENDED)) {
    if (HRESULT hr = Publish(c, clsid, classObject); FAILED(hr)) {
      Revoke(c);
      return hr;
    }
  }
  *cookie = c;
  return S_OK;
}

HRESULT ClassTable::Publish(DWORD cookie, REFCLSID clsid, IUnknown* classObject) {
  auto publish = g_publish.load();
  if (!publish) return S_OK;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.cookie == cookie; });
    if (it == entries_.end() || !(it->context & CLSCTX_LOCAL_SERVER) || it->published) return S_OK;
    it->published = true;  // withdrawn by Revoke from now on, also when publishing fails midway
  }
  return publish(clsid, classObject);
}

HRESULT ClassTable::Revoke(DWORD cookie) {
  ComPtr<IUnknown> released;  // let go of outside the lock: its Release may call back in
  CLSID clsid;
  bool published;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.cookie == cookie; });
    if (it == entries_.end()) return CO_E_OBJNOTREG;
    released = std::move(it->object);
    clsid = it->clsid;
    published = it->published;
    entries_.erase(it);
    count_.store(entries_.size(), std::memory_order_release);
    revision_.fetch_add(1, std::memory_order_release);
  }
  if (auto withdraw = g_withdraw.load(); withdraw && published) withdraw(clsid);
  return S_OK;
}

void ClassTable::Suspend() {
  std::lock_guard lock(mutex_);
  for (Entry& e : entries_) e.suspended = true;
  revision_.fetch_add(1, std::memory_order_release);
}

HRESULT ClassTable::Resume() {
  std::vector<std::tuple<DWORD, CLSID, ComPtr<IUnknown>>> unpublished;
  {
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_) {
      e.suspended = false;
      if ((e.context & CLSCTX_LOCAL_SERVER) && !e.published) unpublished.emplace_back(e.cookie, e.clsid, e.object);
    }
    revision_.fetch_add(1, std::memory_order_release);
  }
  // In registration order, outside the lock (publishing talks to the bus); the first failure is the result, and
  // the class it failed for stays registered in this process only.
  HRESULT result = S_OK;
  for (auto& [cookie, clsid, object] : unpublished) {
    if (HRESULT hr = Publish(cookie, clsid, object.get()); FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

ComPtr<IUnknown> ClassTable::Find(REFCLSID clsid, DWORD context) {
  if (count_.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard lock(mutex_);
  // Newest first: with two visible registrations of one CLSID under cookies 4 and 7, 7 is found,
  // and 4 again once 7 is revoked.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->clsid == clsid && (it->context & context) && !it->suspended) return it->object;
  }
  return nullptr;
}

void SetLocalServerActivator(LocalServerActivator activator) { g_localActivator.store(activator); }

LocalServerActivator CurrentLocalServerActivator() { return g_localActivator.load(); }

void SetLocalClassPublisher(LocalClassPublisher publisher) {
  g_publish.store(publisher.publish);
  g_withdraw.store(publisher.withdraw);
}

void SetActivationMessage(std::u16string message) { t_activationMessage = std::move(message); }

std::u16string LastActivationMessage() { return t_activationMessage; }

}  // namespace kel::com
