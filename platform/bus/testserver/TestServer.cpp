// The test local server (not shipped): one singleton hub with a connection point, tokens that count their
// holders, and members that fail, sleep, die or call back. It leaves once idle: no object held for
// KEL_BUS_TEST_IDLE_MS (default 300) milliseconds.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/bus/CallerConnection.h"
#include "platform/bus/LocalServer.h"
#include "platform/com/Activation.h"
#include "platform/bus/testserver/BusTestInterfaces.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassFactoryImpl.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/com/DispatchImpl.h"
#include "platform/com/PointEnumerator.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/Variant.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Text.h"
#include "platform/win/Time.h"

extern const char kBusTestServerScript[];

namespace {

using kel::ComPtr;
using namespace kel::com;

// Tokens alive in this process: the constructor and destructor of CoToken keep it, and get_Tokens
// reports it.
std::atomic<LONG> g_tokens{0};

class CoToken : public Object<CoToken, DispatchImpl<CoToken, IKelBusTestCallback>> {
 public:
  static const TypeLibraryDescription& TypeLibrary() { return BusTestTypeLibrary(); }
  CoToken() { ++g_tokens; }
  ~CoToken() override { --g_tokens; }
  HRESULT STDMETHODCALLTYPE Call(LONG n, LONG* result) override {
    *result = n * 2;
    return S_OK;
  }
};

class CoHub;

// The hub's one connection point, for _IKelBusTestEvents.
class HubPoint final : public IConnectionPoint {
 public:
  explicit HubPoint(IConnectionPointContainer& owner) : owner_(owner) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
      *ppv = static_cast<IConnectionPoint*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The point is a member of the hub and has no count of its own. A reference to it is a reference
  // to the hub, so a client that holds only the point still keeps the hub, and with it the sink
  // list, alive.
  ULONG STDMETHODCALLTYPE AddRef() override { return owner_.AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return owner_.Release(); }
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
    *iid = DIID__IKelBusTestEvents;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** out) override {
    owner_.AddRef();
    *out = &owner_;
    return S_OK;
  }
  // Only a sink that answers for the event interface is taken. The list holds a reference to it
  // until Unadvise. Cookies start at 1 and go up by one, so the first two sinks get 1 and 2.
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override {
    ComPtr<IDispatch> events;
    if (FAILED(sink->QueryInterface(DIID__IKelBusTestEvents, events.PutVoid()))) return CONNECT_E_CANNOTCONNECT;
    sinks_.push_back({next_, events});
    *cookie = next_++;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
      if (it->first == cookie) {
        // Erasing drops the list's reference to the sink and invalidates the iterator, hence the
        // return straight after it.
        sinks_.erase(it);
        return S_OK;
      }
    }
    return CONNECT_E_NOCONNECTION;
  }
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }

  // A copy: a sink may unadvise from inside its event.
  std::vector<std::pair<DWORD, ComPtr<IDispatch>>> Sinks() const { return sinks_; }

 private:
  IConnectionPointContainer& owner_;
  std::vector<std::pair<DWORD, ComPtr<IDispatch>>> sinks_;
  DWORD next_ = 1;
};

// Sends one event with text as its single positional argument. Callers that want no answer pass a
// null result; Ask passes a variant to receive one.
HRESULT InvokeSink(IDispatch* sink, DISPID id, BSTR text, VARIANT* result) {
  kel::Variant arg = kel::Variant::Str(kel::Bstr(text).View());
  DISPPARAMS params{&arg, nullptr, 1, 0};
  return sink->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result, nullptr, nullptr);
}

class CoHub : public Object<CoHub, DispatchImpl<CoHub, IKelBusTestHub>, IConnectionPointContainer, ISupportErrorInfo> {
 public:
  static const TypeLibraryDescription& TypeLibrary() { return BusTestTypeLibrary(); }

  HRESULT STDMETHODCALLTYPE Echo(BSTR text, BSTR* result) override {
    *result = kel::Bstr(kel::Bstr(text).View()).Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Mirror(VARIANT value, VARIANT* result) override { return VariantCopy(result, &value); }
  // Given 4, 1.5, VARIANT_TRUE and "a", the caller gets back 5, 3.0, VARIANT_FALSE and "a!".
  HRESULT STDMETHODCALLTYPE Bump(SHORT* i2, double* r8, VARIANT_BOOL* flag, BSTR* text) override {
    ++*i2;
    *r8 *= 2;
    *flag = *flag ? VARIANT_FALSE : VARIANT_TRUE;
    // The text is copied out before the old string is freed. The replacement is detached, so it
    // belongs to the caller as the old one did.
    std::u16string t(kel::Bstr(*text).View());
    SysFreeString(*text);
    *text = kel::Bstr(t + u"!").Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Note(BSTR* note) override {
    *note = kel::Bstr(note_).Detach();
    return S_OK;
  }
  // The note is stored before the event goes out, so a sink that reads it back from inside OnNote
  // gets the new text.
  HRESULT STDMETHODCALLTYPE put_Note(BSTR note) override {
    note_ = kel::Bstr(note).View();
    return Fire(1, note);
  }
  HRESULT STDMETHODCALLTYPE NewToken(IDispatch** token) override {
    const std::string caller = kel::bus::CallerConnection();
    // A connection is entered once however many tokens it takes: two tokens for one client raise
    // Tokens by 2 and TokenHolders by 1. Its entry goes when the watch reports the connection
    // gone, not when the tokens are released. A call without a caller name is not counted.
    if (!caller.empty() && !holders_.count(caller))
      holders_.emplace(caller, kel::bus::ConnectionWatch(caller, [this, caller] { holders_.erase(caller); }));
    return CreateObject<CoToken>(nullptr, IID_IDispatch, reinterpret_cast<void**>(token));
  }
  HRESULT STDMETHODCALLTYPE get_Tokens(LONG* count) override {
    *count = g_tokens.load();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reflect(IDispatch* object, IDispatch** result) override {
    // The result carries a reference of its own, which the caller must release. Null comes back as
    // null.
    if (object) object->AddRef();
    *result = object;
    return S_OK;
  }
  // An error object from the caller is passed on as it is, provided it has IErrorInfo. If it has
  // not, info stays null and SetErrorInfo clears the thread's error instead.
  HRESULT STDMETHODCALLTYPE Fail(LONG hr, BSTR description, IUnknown* error) override {
    ComPtr<IErrorInfo> info;
    if (error) {
      error->QueryInterface(IID_PPV_ARGS(info.Put()));
    } else {
      ComPtr<ICreateErrorInfo> create;
      CreateErrorInfo(create.Put());
      // A local copy, because SetDescription takes a pointer to non-const text.
      std::u16string d(kel::Bstr(description).View());
      create->SetDescription(d.data());
      create->SetSource(const_cast<LPOLESTR>(u"KelBusTestHub"));
      create.As(&info);
    }
    SetErrorInfo(0, info.get());
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Sleep(LONG ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return S_OK;
  }
  // _exit runs no destructors or exit handlers and flushes no streams, so the process is gone with
  // the call still open.
  HRESULT STDMETHODCALLTYPE Exit(LONG code) override { _exit(code); }
  HRESULT STDMETHODCALLTYPE Relay(IKelBusTestCallback* callback, LONG n, LONG* result) override {
    return callback ? callback->Call(n, result) : E_POINTER;
  }
  // Sinks are copied afresh for each round: one that unadvises during a round still gets that
  // round's event, but none of the next. Results are dropped, so a failing sink does not keep the
  // others from being told. A count of zero or less sends nothing.
  HRESULT STDMETHODCALLTYPE Fire(LONG count, BSTR text) override {
    for (LONG i = 0; i < count; ++i) {
      for (auto& [cookie, sink] : point_.Sinks()) InvokeSink(sink.get(), DISPID_OnNote, text, nullptr);
    }
    return S_OK;
  }
  // With count 2 and size 3 the sinks get "1..." and "2...", then the first sink is asked
  // "counted". With no sink advised, the call ends in Ask's CONNECT_E_NOCONNECTION.
  HRESULT STDMETHODCALLTYPE Count(LONG count, LONG size, BSTR* answer) override {
    for (LONG i = 1; i <= count; ++i) {
      const kel::Bstr note(kel::ToUtf16(std::to_string(i)) + std::u16string(static_cast<std::size_t>(size), u'.'));
      for (auto& [cookie, sink] : point_.Sinks()) InvokeSink(sink.get(), DISPID_OnNote, note.get(), nullptr);
    }
    return Ask(kel::Bstr(u"counted").get(), answer);
  }
  HRESULT STDMETHODCALLTYPE Hold(BSTR file, LONG* seen) override {
    if (!seen) return E_POINTER;
    for (auto& [cookie, sink] : point_.Sinks()) InvokeSink(sink.get(), DISPID_OnNote, file, nullptr);
    const std::string path = kel::ToUtf8(kel::Bstr(file).View());
    *seen = 0;
    // Each round sleeps at least a millisecond, so 8 s is the least time before giving up, not an
    // exact limit. The result is S_OK either way; only seen tells whether the file came.
    for (int i = 0; i < 8000 && !*seen; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // not a wait of the kit's: nothing is served
      *seen = access(path.c_str(), F_OK) == 0 ? 1 : 0;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Ask(BSTR question, BSTR* answer) override {
    *answer = nullptr;
    // The copied list keeps the first sink referenced for the whole call, even if it unadvises
    // while answering.
    auto sinks = point_.Sinks();
    if (sinks.empty()) return CONNECT_E_NOCONNECTION;
    kel::Variant result;
    if (HRESULT hr = InvokeSink(sinks.front().second.get(), DISPID_OnAsk, question, &result); FAILED(hr)) return hr;
    // Converts in place, so a sink may answer with another type: the number 7 becomes "7". An
    // answer with no string form is a type mismatch.
    if (FAILED(VariantChangeType(&result, &result, 0, VT_BSTR))) return DISP_E_TYPEMISMATCH;
    *answer = result.bstrVal;
    // The string now belongs to the caller. Marking the variant empty keeps its destructor from
    // freeing it a second time.
    result.vt = VT_EMPTY;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Pid(LONG* pid) override {
    *pid = getpid();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Kept(IDispatch** object) override {
    *object = ComPtr<IDispatch>(kept_).Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Kept(IDispatch* object) override {
    // Takes a reference of the hub's own and releases the object kept before; putting null just
    // lets go of that one.
    kept_ = ComPtr<IDispatch>::Share(object);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TokenHolders(LONG* count) override {
    *count = static_cast<LONG>(holders_.size());
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** out) override {
    return EnumeratePoints({ComPtr<IConnectionPoint>::Share(&point_)}, nullptr, out);  // a point holds the hub
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
    *out = nullptr;
    if (riid != DIID__IKelBusTestEvents) return CONNECT_E_NOCONNECTION;
    point_.AddRef();
    *out = &point_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
    // Tells callers that the error object set by Fail may be relied on for this interface.
    return riid == IID_IKelBusTestHub ? S_OK : S_FALSE;
  }

 private:
  ComPtr<IDispatch> kept_;
  std::u16string note_;
  std::map<std::string, kel::bus::ConnectionWatch> holders_;  // by the caller's connection; the main thread only
  HubPoint point_{*this};
};

// Leaves the loop once nothing has been held for the idle time.
UINT_PTR g_idleTimer = 0;
// Tick count at which the current idle spell was first noticed; 0 means something was held at the
// last check.
ULONGLONG g_idleSince = 0;
DWORD g_idleMs = 300;

// Runs on every timer tick. The first tick with nothing held starts the clock, and any tick that
// finds a lock resets it. With the default 300 ms, a tick that noticed idleness at 1000 leads to
// quitting on the first tick at 1300 or later. A hold that begins and ends between two ticks goes
// unnoticed.
void CALLBACK CheckIdle(HWND, UINT, UINT_PTR, DWORD) {
  if (ThisModule().LockCount() > 0) {
    g_idleSince = 0;
    return;
  }
  const ULONGLONG now = GetTickCount64();
  if (g_idleSince == 0) g_idleSince = now;
  if (now - g_idleSince >= g_idleMs) PostQuitMessage(0);
}

}  // namespace

int main(int argc, char** argv) {
  const kel::bus::LocalServer server{kBusTestServerScript, APPID_KelBusTestServer, &BusTestTypeLibrary(),
                                     "libkel_bustest_ps.so"};
  // Registering and unregistering are complete commands that end here, before COM is initialized.
  switch (kel::bus::HandleServerCommandLine(argc, argv, server)) {
    case kel::bus::ServerCommand::Registered:
    case kel::bus::ServerCommand::Unregistered: return 0;
    case kel::bus::ServerCommand::Failed: return 1;
    case kel::bus::ServerCommand::Serve: break;
  }
  // atoi gives 0 for text that is not a number, which makes the first idle tick end the server.
  if (const char* idle = std::getenv("KEL_BUS_TEST_IDLE_MS")) g_idleMs = static_cast<DWORD>(std::atoi(idle));
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ComPtr<IClassFactory> factory;
  CreateObject<SingletonClassFactory<CoHub>>(nullptr, IID_PPV_ARGS(factory.Put()));
  DWORD cookie = 0;
  HRESULT hr = CoRegisterClassObject(CLSID_KelBusTestHub, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  if (FAILED(hr)) {
    std::fprintf(stderr, "kel-bus-test-server: CoRegisterClassObject failed (0x%08X): %s\n", static_cast<unsigned>(hr),
                 kel::ToUtf8(LastActivationMessage()).c_str());
    return 2;
  }
  std::fprintf(stderr, "kel-bus-test-server: serving (pid %d)\n", static_cast<int>(getpid()));
  // The timer starts only once the class is registered, so no idle time is counted before clients
  // can reach it. It has no window: DispatchMessageW calls CheckIdle from the loop below, on this
  // same thread.
  g_idleTimer = SetTimer(nullptr, 0, 50, &CheckIdle);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  KillTimer(nullptr, g_idleTimer);
  // The class is withdrawn first, then the last local reference to the factory is dropped, both
  // while the apartment still exists. Left to its destructor, the factory would be released after
  // CoUninitialize.
  CoRevokeClassObject(cookie);
  factory.Reset();
  std::fprintf(stderr, "kel-bus-test-server: idle, leaving\n");
  CoUninitialize();
  return 0;
}
