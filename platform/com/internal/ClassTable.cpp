#include "platform/com/internal/ClassTable.h"

#include <algorithm>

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
    entries_.push_back({c, clsid, ComPtr<IUnknown>::Share(classObject), context, (flags & REGCLS_SUSPENDED) != 0});
    count_.store(entries_.size(), std::memory_order_release);
    revision_.fetch_add(1, std::memory_order_release);
  }
  if (auto publish = g_publish.load(); publish && (context & CLSCTX_LOCAL_SERVER)) {
    if (HRESULT hr = publish(clsid, classObject); FAILED(hr)) {
      Revoke(c);
      return hr;
    }
  }
  *cookie = c;
  return S_OK;
}

HRESULT ClassTable::Revoke(DWORD cookie) {
  ComPtr<IUnknown> released;  // let go of outside the lock: its Release may call back in
  CLSID clsid;
  DWORD context;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.cookie == cookie; });
    if (it == entries_.end()) return CO_E_OBJNOTREG;
    released = std::move(it->object);
    clsid = it->clsid;
    context = it->context;
    entries_.erase(it);
    count_.store(entries_.size(), std::memory_order_release);
    revision_.fetch_add(1, std::memory_order_release);
  }
  if (auto withdraw = g_withdraw.load(); withdraw && (context & CLSCTX_LOCAL_SERVER)) withdraw(clsid);
  return S_OK;
}

void ClassTable::Suspend() {
  std::lock_guard lock(mutex_);
  for (Entry& e : entries_) e.suspended = true;
  revision_.fetch_add(1, std::memory_order_release);
}

void ClassTable::Resume() {
  std::lock_guard lock(mutex_);
  for (Entry& e : entries_) e.suspended = false;
  revision_.fetch_add(1, std::memory_order_release);
}

ComPtr<IUnknown> ClassTable::Find(REFCLSID clsid, DWORD context) {
  if (count_.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard lock(mutex_);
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
