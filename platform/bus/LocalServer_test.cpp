#include "platform/bus/LocalServer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/bus/BusCall.h"
#include "platform/bus/testserver/BusTestInterfaces.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/com/DispatchImpl.h"
#include "platform/com/Object.h"
#include "platform/win/Thread.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/ComPtr.h"
#include "platform/com/TypeLibRegistry.h"
#include "platform/com/Variant.h"
#include "platform/testing/ReadAll.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/testing/ScopedVariable.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"
#include "platform/win/Window.h"
#include "platform/win/WinError.h"

namespace {

namespace fs = std::filesystem;
using kel::ComPtr;
using kel::testing::BinDir;
using kel::testing::ChildProcess;

using kel::testing::ReadAll;

using kel::testing::OnApartment;

// Blocks until the child ends and returns what Wait gives, which the callers compare with 0. The
// capture path is a stem: "regserver" is later read back as "regserver.err", "client" as
// "client.out". The loop around busctl below is the alternative for a child that needs this thread
// to serve the bus meanwhile.
int RunToEnd(const fs::path& program, const std::vector<std::string>& args, const fs::path& capture = {}) {
  ChildProcess p = ChildProcess::Start(program, args, capture);
  return p.Wait();
}

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<kel::testing::PrivateBus>(world_, kel::testing::BusAccess::OwnUserOnly, serverStartMs_);
    bus_->RegisterServer(Server());
  }
  fs::path Server() const { return BinDir() / "kel-bus-test-server"; }

  // Must run inside an apartment. A caller that passes hr judges the failure itself; without it a
  // failure is recorded here with the activation message, but the null pointer is still returned,
  // so callers follow up with ASSERT_TRUE(hub).
  static ComPtr<IKelBusTestHub> Hub(HRESULT* hr = nullptr) {
    ComPtr<IKelBusTestHub> hub;
    HRESULT result = CoCreateInstance(CLSID_KelBusTestHub, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(hub.Put()));
    if (hr) *hr = result;
    EXPECT_TRUE(hr || SUCCEEDED(result)) << std::hex << result << " " << kel::ToUtf8(kel::com::LastActivationMessage());
    return hub;
  }

  kel::testing::PrivateWorld world_;
  unsigned serverStartMs_ = kel::testing::PrivateBus::kServerStartMs;
  std::unique_ptr<kel::testing::PrivateBus> bus_;
};

// Follows one registration through its life: the activation file and registry entries appear, the
// bus starts a server from them, and /UnregServer takes them away again. The file is compared as a
// whole, so a change of line order or spacing in the writer fails here.
TEST_F(LocalServerTest, RegServerWritesTheEntriesAndTheActivationFileTheBusStartsTheServerFrom) {
  const fs::path service = bus_->ServiceDir() / (std::string(kBusTestServerName) + ".service");
  EXPECT_EQ(kel::bus::ServiceFilePath(kBusTestServerName), service);
  EXPECT_EQ(ReadAll(service), "[D-BUS Service]\nName=" + std::string(kBusTestServerName) + "\nExec=" +
                                   fs::canonical(Server()).string() + " -Embedding\n");
  std::string name;
  ASSERT_EQ(kel::bus::BusNameOfClass(CLSID_KelBusTestHub, &name), S_OK);
  EXPECT_EQ(name, kBusTestServerName);

  // An ASSERT inside the lambda leaves the lambda, not the test. The unregistration checks below
  // therefore run even when activation failed.
  OnApartment([&] {
    auto hub = Hub();
    ASSERT_TRUE(hub);
    LONG pid = 0;
    ASSERT_EQ(hub->get_Pid(&pid), S_OK);
    EXPECT_NE(pid, getpid());  // started by the bus
    const std::u16string text(300, u'x');
    kel::Bstr echoed;
    ASSERT_EQ(hub->Echo(kel::Bstr(text).get(), echoed.Put()), S_OK);
    EXPECT_EQ(echoed.View(), text);
  });

  ASSERT_EQ(RunToEnd(Server(), {"/UnregServer"}), 0);
  EXPECT_FALSE(fs::exists(service));
  EXPECT_EQ(kel::bus::BusNameOfClass(CLSID_KelBusTestHub, &name), REGDB_E_CLASSNOTREG);
}

// Sends one variant of several types through Mirror and compares both the type tag and the value,
// then checks in/out parameters with Bump.
TEST_F(LocalServerTest, ValuesOfEveryKindCrossBothWays) {
  OnApartment([&] {
    auto hub = Hub();
    ASSERT_TRUE(hub);
    const kel::Variant values[] = {kel::Variant(),
                                   kel::Variant::I2(-7),
                                   kel::Variant::I4(123456789),
                                   kel::Variant::Bool(true),
                                   kel::Variant::R8(2.5e-3),
                                   kel::Variant::Date(46000.25),
                                   kel::Variant::Str(u"gr\u00fc\u00dfe \U0001F600"),
                                   kel::Variant::Error(E_ABORT)};
    for (const kel::Variant& v : values) {
      SCOPED_TRACE(v.vt);
      kel::Variant back;
      ASSERT_EQ(hub->Mirror(v, &back), S_OK);
      ASSERT_EQ(back.vt, v.vt);
      kel::Variant a, b;
      // An empty variant carries no value, so its matching vt is the whole check. The others are
      // converted to text on both sides, which lets one comparison serve all types.
      if (v.vt != VT_EMPTY) {
        ASSERT_EQ(VariantChangeType(&a, &v, 0, VT_BSTR), S_OK);
        ASSERT_EQ(VariantChangeType(&b, &back, 0, VT_BSTR), S_OK);
        EXPECT_EQ(kel::Bstr(a.bstrVal).View(), kel::Bstr(b.bstrVal).View());
      }
    }
    SHORT i2 = 41;
    double r8 = 1.25;
    VARIANT_BOOL flag = VARIANT_TRUE;
    // Detached because an in/out BSTR belongs to the call while it runs: the callee may free it
    // and put another in its place. Adopt below takes ownership of whatever string came back.
    BSTR text = kel::Bstr(u"in").Detach();
    ASSERT_EQ(hub->Bump(&i2, &r8, &flag, &text), S_OK);
    // Each in/out value must come back changed, which shows that both directions work: 41 becomes
    // 42, 1.25 becomes 2.5, true becomes false and "in" becomes "in!".
    EXPECT_EQ(i2, 42);
    EXPECT_EQ(r8, 2.5);
    EXPECT_EQ(flag, VARIANT_FALSE);
    EXPECT_EQ(kel::Bstr::Adopt(text).View(), u"in!");
  });
}

// An interface is asked of the registry once until the registry changes: one no type library describes cannot
// cross, and can once its library is registered.
TEST_F(LocalServerTest, AnInterfaceCrossesOnceItsTypeLibraryIsRegistered) {
  const kel::com::TypeLibraryDescription& library = BusTestTypeLibrary();
  ASSERT_EQ(UnRegisterTypeLib(library.libid, library.majorVersion, library.minorVersion, 0, SYS_WIN64), S_OK);
  OnApartment([&] {
    HRESULT hr = S_OK;
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(Hub(&hr));
      EXPECT_EQ(hr, E_NOINTERFACE);
    }
    bus_->RegisterServer(Server());
    EXPECT_TRUE(Hub());
  });
}

// The hub is held here before the second process starts, so the server stays up between that
// client's write and this read. Reading the other client's text back proves that both reached the
// same object.
TEST_F(LocalServerTest, TwoClientProcessesShareOneSingleton) {
  OnApartment([&] {
    auto hub = Hub();
    ASSERT_TRUE(hub);
    ASSERT_EQ(RunToEnd(BinDir() / "kel-bus-test-client", {"note", "from the other client"}, world_.Root() / "client"), 0)
        << ReadAll(world_.Root() / "client.out");
    kel::Bstr note;
    ASSERT_EQ(hub->get_Note(note.Put()), S_OK);
    EXPECT_EQ(note.View(), u"from the other client");
  });
}

// The server ends while the client waits for the reply to Exit. The lost peer must turn into
// RPC_E_DISCONNECTED, and the same proxy stays disconnected for later calls rather than starting a
// new server.
TEST_F(LocalServerTest, AServerThatDiesDuringACallFailsItAtOnce) {
  OnApartment([&] {
    auto hub = Hub();
    ASSERT_TRUE(hub);
    EXPECT_EQ(hub->Exit(3), RPC_E_DISCONNECTED);
    LONG pid;
    EXPECT_EQ(hub->get_Pid(&pid), RPC_E_DISCONNECTED);
  });
}

TEST_F(LocalServerTest, BusToolsSeeTheExportedObjectsWithTheirMethods) {
  OnApartment([&] {
    auto hub = Hub();
    ASSERT_TRUE(hub);
    const fs::path out = world_.Root() / "busctl";
    auto busctl = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "--address=" + bus_->Address());
      // busctl waits for the answer, which this thread gives: serve while it runs.
      ChildProcess p = ChildProcess::Start("/usr/bin/busctl", args, out);
      kel::testing::WaitUntil([&] {
        kel::win::ServeIncoming(20);
        return !p.Running();
      });
      return ReadAll(out.string() + ".out");
    };
    const std::string tree = busctl({"tree", kBusTestServerName});
    EXPECT_NE(tree.find("/org/kel/object/1"), std::string::npos) << tree;
    EXPECT_NE(tree.find("/org/kel/class/5B0C3E217A644C2B9E513D2A10B0C021"), std::string::npos) << tree;
    const std::string hubXml = busctl({"introspect", "--xml-interface", kBusTestServerName, "/org/kel/object/1"});
    EXPECT_NE(hubXml.find("<interface name=\"org.kel.IKelBusTestHub\">"), std::string::npos) << hubXml;
    EXPECT_NE(hubXml.find("<method name=\"Echo\"><arg name=\"text\" type=\"s\" direction=\"in\"/>"), std::string::npos);
    EXPECT_NE(hubXml.find("<method name=\"get_Note\">"), std::string::npos);
    const std::string rootXml = busctl({"introspect", "--xml-interface", kBusTestServerName, "/org/kel"});
    EXPECT_NE(rootXml.find("<interface name=\"org.kel.Batch\">"), std::string::npos) << rootXml;
  });
}

// Activation failures, each on its own thread's connection.
struct Failure {
  const char* what;
  // Runs on the test's thread before the apartment is entered; it may do nothing, as in the
  // unregistered case.
  std::function<void(const kel::testing::PrivateWorld&)> arrange;
  HRESULT expected;
  const char* message;  // a part of the activation message
};

// Writes by hand the chain that leads from a class to a bus name: CLSID to AppID, AppID to the
// name KelBusFake, and from that org.kel.Server.KelBusFake, which the file name and its Name= line
// must both repeat. Cases differ in exec alone, so the point of failure is what the bus finds when
// it runs that command.
void WriteFakeServer(const kel::testing::PrivateWorld& world, const std::string& exec) {
  kel::win::RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_CLASSES_ROOT, u"CLSID\\{5B0C3E22-7A64-4C2B-9E51-3D2A10B0C022}\\LocalServer32"), ERROR_SUCCESS);
  // LocalServer32 has to exist for the class to count as a local server. The path in it is a
  // dummy, since the command comes from the Exec line of the service file.
  key.SetString(u"", u"/nowhere");
  ASSERT_EQ(key.Create(HKEY_CLASSES_ROOT, u"CLSID\\{5B0C3E22-7A64-4C2B-9E51-3D2A10B0C022}"), ERROR_SUCCESS);
  key.SetString(u"AppID", u"{5B0C3E32-7A64-4C2B-9E51-3D2A10B0C032}");
  ASSERT_EQ(key.Create(HKEY_CLASSES_ROOT, u"AppID\\{5B0C3E32-7A64-4C2B-9E51-3D2A10B0C032}"), ERROR_SUCCESS);
  key.SetString(u"", u"KelBusFake");
  // The stream creates the file but no directories, so the services directory has to exist by now.
  std::ofstream(world.Root() / "data" / "dbus-1" / "services" / "org.kel.Server.KelBusFake.service")
      << "[D-BUS Service]\nName=org.kel.Server.KelBusFake\nExec=" << exec << "\n";
}

// Has to stay equal to the CLSID text in WriteFakeServer, or every case would end as "not
// registered".
constexpr CLSID kFakeClass = kel::MakeGuid("{5B0C3E22-7A64-4C2B-9E51-3D2A10B0C022}");

class ActivationFailure : public LocalServerTest, public ::testing::WithParamInterface<int> {
 protected:
  ActivationFailure() { serverStartMs_ = 300; }  // the bus gives up on a server that never registers sooner
};

TEST_P(ActivationFailure, GivesThePlatformsCode) {
  const Failure failures[] = {
      {"class not registered", [](const auto&) {}, REGDB_E_CLASSNOTREG, "not registered"},
      {"executable cannot be started", [](const auto& w) { WriteFakeServer(w, "/nonexistent/kel-server -Embedding"); },
       CO_E_SERVER_EXEC_FAILURE, "could not start"},
      {"started but never registers", [](const auto& w) { WriteFakeServer(w, "/bin/sleep 4"); },
       CO_E_SERVER_EXEC_FAILURE, "KelBusFake"},  // the daemon gives up at its start time-out
      {"no bus",
       [](const auto& w) {
         WriteFakeServer(w, "/bin/true");
         setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kel-bus", 1);  // the bus fixture restores it
       },
       HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), "unix:path=/nonexistent/kel-bus"},
  };
  const Failure& f = failures[GetParam()];
  SCOPED_TRACE(f.what);
  f.arrange(world_);
  OnApartment([&] {
    ComPtr<IUnknown> object;
    EXPECT_EQ(CoCreateInstance(kFakeClass, nullptr, CLSCTX_ALL, IID_PPV_ARGS(object.Put())), f.expected);
    EXPECT_NE(kel::ToUtf8(kel::com::LastActivationMessage()).find(f.message), std::string::npos)
        << kel::ToUtf8(kel::com::LastActivationMessage());
  });
}

// Range excludes its end, so this gives 0, 1, 2 and 3, one for each table entry. Adding an entry
// without raising the bound leaves it untested; a bound above the table's size reads past the
// array.
INSTANTIATE_TEST_SUITE_P(Cases, ActivationFailure, ::testing::Range(0, 4));

}  // namespace

namespace {

// A client-side event sink for _IKelBusTestEvents: records OnNote texts; answers OnAsk with "answer:" and
// the hub's note, read from the server from inside the event.
class NoteSink final : public IDispatch {
 public:
  explicit NoteSink(IKelBusTestHub* hub) : hub_(hub) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__IKelBusTestEvents) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the test's stack
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    if (!params || params->cArgs != 1 || params->rgvarg[0].vt != VT_BSTR) return DISP_E_BADPARAMCOUNT;
    const std::u16string text(kel::Bstr(params->rgvarg[0].bstrVal).View());
    if (id == DISPID_OnNote) {
      notes.push_back(text);
      if (heard) heard();
      return S_OK;
    }
    std::u16string answer;
    if (ask) {
      answer = ask(text);
    } else {
      kel::Bstr note;
      if (HRESULT hr = hub_->get_Note(note.Put()); FAILED(hr)) return hr;  // back into the waiting server
      answer = u"answer:" + std::u16string(note.View()) + u"/" + text;
    }
    if (result) *static_cast<VARIANT*>(result) = kel::Variant::Str(answer).Detach();
    return S_OK;
  }

  std::vector<std::u16string> notes;
  std::function<std::u16string(const std::u16string&)> ask;  // answers OnAsk instead of the hub's note
  std::function<void()> heard;                                // after each OnNote
  ULONG refs_ = 1;

 private:
  // Borrowed without AddRef: the hub must stay alive as long as events can arrive. The test drops
  // it after Unadvise.
  IKelBusTestHub* hub_;
};

// A client object the server calls through its own generic proxy; it calls the server back meanwhile.
class Callback final : public kel::com::Object<Callback, kel::com::DispatchImpl<Callback, IKelBusTestCallback>> {
 public:
  static const kel::com::TypeLibraryDescription& TypeLibrary() { return BusTestTypeLibrary(); }
  // Borrowed, and null until the test sets it, which must happen before Relay since Call uses it
  // unchecked.
  IKelBusTestHub* hub = nullptr;
  // Calls Echo on the server while the server is still waiting for this answer. For n = 5 the
  // result is 5 * 3 plus the length of "abc", 18.
  HRESULT STDMETHODCALLTYPE Call(LONG n, LONG* result) override {
    kel::Bstr echoed;
    if (HRESULT hr = hub->Echo(kel::Bstr(u"abc").get(), echoed.Put()); FAILED(hr)) return hr;
    *result = n * 3 + static_cast<LONG>(echoed.Length());
    return S_OK;
  }
};

// Signal 0 delivers nothing and just tests for existence. A process that has ended but has not
// been reaped by its parent still counts as alive.
bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

// The hub's events point; null, with the failure reported, when it cannot be had.
ComPtr<IConnectionPoint> EventsPoint(IKelBusTestHub* hub) {
  ComPtr<IConnectionPointContainer> container;
  ComPtr<IConnectionPoint> point;
  EXPECT_EQ(hub->QueryInterface(IID_PPV_ARGS(container.Put())), S_OK);
  if (container) {
    EXPECT_EQ(container->FindConnectionPoint(DIID__IKelBusTestEvents, point.Put()), S_OK);
  }
  return point;
}

}  // namespace

TEST_F(LocalServerTest, ASuspendedClassReachesTheBusOnlyWhenResumed) {
  OnApartment([&] {
    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_open_user(&raw), 0);
    auto owned = [&] {
      sd_bus_error error = SD_BUS_ERROR_NULL;
      sd_bus_message* reply = nullptr;
      int has = 0;
      if (sd_bus_call_method(raw, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &error, &reply, "s", kBusTestServerName) >= 0)
        sd_bus_message_read(reply, "b", &has);
      sd_bus_message_unref(reply);
      sd_bus_error_free(&error);
      return has != 0;
    };
    ComPtr<Callback> classObject;
    ASSERT_EQ(kel::com::MakeObject(&classObject), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_KelBusTestHub, classObject.get(), CLSCTX_LOCAL_SERVER, REGCLS_SUSPENDED,
                                    &cookie),
              S_OK);
    EXPECT_FALSE(owned());
    EXPECT_EQ(CoResumeClassObjects(), S_OK);
    EXPECT_TRUE(owned());
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_FALSE(owned());
    sd_bus_flush_close_unref(raw);
  });
}

TEST_F(LocalServerTest, EventsReachTheClientsSinkAndCallsBackDoNotDeadlock) {
  OnApartment([&] {
    auto hub = Hub();
    ASSERT_TRUE(hub);
    ComPtr<IConnectionPoint> point = EventsPoint(hub.get());
    ASSERT_TRUE(point);
    IID iid;
    ASSERT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, DIID__IKelBusTestEvents);
    NoteSink sink(hub.get());
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);

    // One-way events arrive before the reply of the call that fired them, in order.
    ASSERT_EQ(hub->put_Note(kel::Bstr(u"first").get()), S_OK);
    ASSERT_EQ(hub->Fire(3, kel::Bstr(u"again").get()), S_OK);
    EXPECT_EQ(sink.notes, (std::vector<std::u16string>{u"first", u"again", u"again", u"again"}));

    // The sink answers an event by calling the server, which waits for that answer meanwhile.
    PostThreadMessageW(GetCurrentThreadId(), WM_USER + 9, 0, 0);
    kel::Bstr answer;
    ASSERT_EQ(hub->Ask(kel::Bstr(u"q").get(), answer.Put()), S_OK);
    EXPECT_EQ(answer.View(), u"answer:first/q");
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // the posted message waited for the outer call
    EXPECT_EQ(msg.message, WM_USER + 9u);

    // An object of the client reaches the server as a proxy of its own interface, and calls back.
    ComPtr<IKelBusTestCallback> callback;
    ASSERT_EQ(kel::com::CreateObject<Callback>(nullptr, IID_PPV_ARGS(callback.Put())), S_OK);
    static_cast<Callback*>(callback.get())->hub = hub.get();
    LONG relayed = 0;
    ASSERT_EQ(hub->Relay(callback.get(), 5, &relayed), S_OK);
    EXPECT_EQ(relayed, 18);

    ASSERT_EQ(point->Unadvise(cookie), S_OK);
    ASSERT_EQ(hub->put_Note(kel::Bstr(u"unheard").get()), S_OK);  // had it been sent, it came before the reply
    EXPECT_EQ(sink.notes.size(), 4u);
    EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
    point.Reset();
    hub.Reset();
    EXPECT_TRUE(kel::testing::WaitUntil([&] {
      kel::win::ServeIncoming(10);
      return sink.refs_ == 1;  // the server let go of its proxy of the sink
    }));
  });
}

// "1...", "2..." up to count, each followed by size dots.
std::vector<std::u16string> Numbered(LONG count, LONG size) {
  std::vector<std::u16string> notes;
  for (LONG i = 1; i <= count; ++i)
    notes.push_back(kel::ToUtf16(std::to_string(i)) + std::u16string(static_cast<std::size_t>(size), u'.'));
  return notes;
}

// The server's one-way events travel in batches: each case crosses a bound (the number of calls, the bytes),
// and every event still comes once and in order, before the server's next two-way call into the sink (the
// sink's answer counts what it had) and before the reply.
TEST_F(LocalServerTest, BatchedEventsKeepTheirOrderAcrossTheBoundsAndComeBeforeTheNextCall) {
  OnApartment([&] {
    auto hub = Hub();
    ASSERT_TRUE(hub);
    ComPtr<IConnectionPoint> point = EventsPoint(hub.get());
    ASSERT_TRUE(point);
    NoteSink sink(hub.get());
    sink.ask = [&](const std::u16string&) { return kel::ToUtf16(std::to_string(sink.notes.size())); };
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    struct Case {
      LONG count;
      LONG size;
    };
    for (const Case c : {Case{1, 0}, Case{300, 0}, Case{9, 20000}}) {
      sink.notes.clear();
      kel::Bstr answer;
      ASSERT_EQ(hub->Count(c.count, c.size, answer.Put()), S_OK) << c.count;
      EXPECT_EQ(answer.View(), kel::ToUtf16(std::to_string(c.count)));
      EXPECT_EQ(sink.notes, Numbered(c.count, c.size)) << c.count;
    }
    ASSERT_EQ(point->Unadvise(cookie), S_OK);
  });
}

// A client that dies while the server sends it batches: the daemon drops what was addressed to it, and the
// other client still gets every event in order, and so it does later, when the server knows that one gone.
TEST_F(LocalServerTest, ABatchWhoseReceiverIsGoneCostsTheOtherClientsNothing) {
  OnApartment([&] {  // "ready 00000000": the listener's sink is advised too
    auto hub = Hub();
    ASSERT_TRUE(hub);
    ComPtr<IConnectionPoint> point = EventsPoint(hub.get());
    ASSERT_TRUE(point);
    NoteSink sink(hub.get());  // advised first: the one the hub asks
    sink.ask = [&](const std::u16string&) { return kel::ToUtf16(std::to_string(sink.notes.size())); };
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    ChildProcess listener = ChildProcess::Start(BinDir() / "kel-bus-test-client", {"listen"}, world_.Root() / "listener");
    ASSERT_TRUE(kel::testing::WaitUntil([&] { return ReadAll(world_.Root() / "listener.out").find("ready 00000000") == 0; }))
        << ReadAll(world_.Root() / "listener.out");
    // Killed when the first batch has come here: the server is then still sending to both.
    sink.heard = [&] {
      if (sink.notes.size() == 1) kill(listener.Pid(), SIGKILL);
    };
    kel::Bstr answer;
    ASSERT_EQ(hub->Count(3000, 0, answer.Put()), S_OK);
    EXPECT_EQ(answer.View(), u"3000");
    EXPECT_EQ(sink.notes, Numbered(3000, 0));
    listener.Wait();
    sink.notes.clear();
    sink.heard = nullptr;
    ASSERT_EQ(hub->Count(70, 0, answer.Put()), S_OK);
    EXPECT_EQ(sink.notes, Numbered(70, 0));
    ASSERT_EQ(point->Unadvise(cookie), S_OK);
  });
}

// A thread that goes on working after a one-way call, without waiting or sending anything else, still has it
// leave: the hub fires and then looks for the file the sink makes when the note comes, until it comes.
TEST_F(LocalServerTest, AOneWayCallLeavesWhileItsThreadGoesOnWorking) {
  OnApartment([&] {
    auto hub = Hub();
    ASSERT_TRUE(hub);
    ComPtr<IConnectionPoint> point = EventsPoint(hub.get());
    ASSERT_TRUE(point);
    NoteSink sink(hub.get());
    const fs::path heard = world_.Root() / "heard";
    sink.heard = [&] { std::ofstream(heard) << "heard"; };
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    LONG seen = 0;
    ASSERT_EQ(hub->Hold(kel::Bstr(kel::ToUtf16(heard.string())).get(), &seen), S_OK);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(sink.notes, std::vector<std::u16string>{kel::ToUtf16(heard.string())});
    ASSERT_EQ(point->Unadvise(cookie), S_OK);
  });
}

// Batches as the bus layer lays them out (its own byte order): 32-bit lengths, texts ending in NUL.
std::string U32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }
std::string Text(const std::string& s) { return U32(static_cast<std::uint32_t>(s.size())) + s + '\0'; }
std::string Call(const std::string& member, const std::string& signature, const std::string& values,
                 const std::string& interface = "org.kel.IKelBusTestHub") {
  const std::string body = Text("/org/kel/object/1") + Text(interface) + Text(member) + Text(signature) + values;
  return U32(static_cast<std::uint32_t>(body.size())) + body;
}

// A peer's batch is read with every length checked: the calls before one that cannot be read are made, that
// one and the rest are dropped, and the server goes on. Each case sets the note, then tries to set it to
// "BAD"; the peer's next two-way call comes after the batch and reads the note.
TEST_F(LocalServerTest, ABatchThatCannotBeReadIsDroppedFromThereAndTheServerGoesOn) {
  OnApartment([&] {
    auto hub = Hub();  // the hub is the server's first object
    ASSERT_TRUE(hub);
    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_open_user(&raw), 0);
    const std::string deep = std::string(70, '(') + "s" + std::string(70, ')');
    struct Case {
      const char* name;
      std::string bad;
    };
    const Case cases[] = {
        {"a call longer than the batch", U32(1000) + Text("/org/kel/object/1")},
        {"a signature not closed", Call("put_Note", "(s", Text("BAD"))},
        {"a text without its end", Call("put_Note", "s", U32(3) + "BAD")},
        {"a text longer than the call", Call("put_Note", "s", U32(4000) + "BAD")},
        {"fewer values than the signature", Call("put_Note", "ss", Text("BAD"))},
        {"more values than the signature", Call("put_Note", "s", Text("BAD") + Text("more"))},
        {"a variant of two types", Call("put_Note", "v", Text("ss") + Text("BAD") + Text("BAD"))},
        {"a variant of no type", Call("put_Note", "v", Text("") + Text("BAD"))},
        {"a signature longer than the bus allows", Call("put_Note", std::string(256, 's'), Text("BAD"))},
        {"an array longer than the call", Call("put_Note", "as", U32(500) + Text("BAD"))},
        {"an array of 16-bit numbers cut in the middle", Call("put_Note", "an", U32(3) + "BAD")},
        {"types nested too deep", Call("put_Note", deep, Text("BAD"))},
        {"a member that is not a name", Call("put Note!", "s", Text("BAD"))},
        {"a value that is not UTF-8", Call("put_Note", "s", Text("\xff\xfe"))},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string batch = Call("put_Note", "s", Text(c.name)) + c.bad + Call("put_Note", "s", Text("BAD"));
      sd_bus_message* m = nullptr;
      ASSERT_GE(sd_bus_message_new_method_call(raw, &m, kBusTestServerName, "/org/kel", "org.kel.Batch", "Calls"), 0);
      ASSERT_GE(sd_bus_message_append_array(m, 'y', batch.data(), batch.size()), 0);
      ASSERT_GE(sd_bus_message_set_expect_reply(m, 0), 0);
      ASSERT_GE(sd_bus_send(raw, m, nullptr), 0);
      sd_bus_message_unref(m);
      sd_bus_error error = SD_BUS_ERROR_NULL;
      sd_bus_message* reply = nullptr;
      ASSERT_GE(sd_bus_call_method(raw, kBusTestServerName, "/org/kel/object/1", "org.kel.IKelBusTestHub", "get_Note",
                                   &error, &reply, ""),
                0)
          << (error.message ? error.message : "");
      std::int32_t hr = -1;
      const char* note = nullptr;
      ASSERT_GE(sd_bus_message_read(reply, "is", &hr, &note), 0);
      EXPECT_EQ(hr, S_OK);
      EXPECT_STREQ(note, c.name);
      sd_bus_message_unref(reply);
      sd_bus_error_free(&error);
    }
    sd_bus_flush_close_unref(raw);
  });
}

// The server is busy (a call that sleeps without serving) while a second caller sends its first call and
// leaves: by the time that call is served its connection is gone, and the server judges it all the same.
TEST_F(LocalServerTest, AFirstCallFromACallerGoneBeforeItIsServedCostsTheServerNothing) {
  OnApartment([&] {
    auto hub = Hub();  // the hub is the server's first object
    ASSERT_TRUE(hub);
    auto send = [](sd_bus* raw, const char* member, const char* signature, auto... values) {
      sd_bus_message* m = nullptr;
      ASSERT_GE(sd_bus_message_new_method_call(raw, &m, kBusTestServerName, "/org/kel/object/1",
                                               "org.kel.IKelBusTestHub", member),
                0);
      ASSERT_GE(sd_bus_message_append(m, signature, values...), 0);
      ASSERT_GE(sd_bus_message_set_expect_reply(m, 0), 0);
      ASSERT_GE(sd_bus_send(raw, m, nullptr), 0);
      sd_bus_message_unref(m);
    };
    sd_bus* busy = nullptr;
    sd_bus* gone = nullptr;
    ASSERT_GE(sd_bus_open_user(&busy), 0);
    ASSERT_GE(sd_bus_open_user(&gone), 0);
    send(busy, "Sleep", "i", 500);
    sd_bus_flush(busy);
    send(gone, "put_Note", "s", "from a caller gone");
    sd_bus_flush_close_unref(gone);
    kel::Bstr note;
    EXPECT_EQ(hub->get_Note(note.Put()), S_OK);  // after the sleep and the gone caller's call
    sd_bus_flush_close_unref(busy);
  });
}

TEST_F(LocalServerTest, TheContainersPointsAndThePlainDispatchTypeCrossToo) {
  OnApartment([&] {
    auto hub = Hub();
    ASSERT_TRUE(hub);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(hub.As(&container), S_OK);
    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(container->EnumConnectionPoints(points.Put()), S_OK);
    IConnectionPoint* got[2] = {};
    ULONG fetched = 0;
    EXPECT_EQ(points->Next(2, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    ComPtr<IConnectionPoint> point = ComPtr<IConnectionPoint>::Adopt(got[0]);
    IID iid{};
    ASSERT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, DIID__IKelBusTestEvents);
    NoteSink sink(hub.get());
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);  // the enumerated point is the real one
    ASSERT_EQ(hub->put_Note(kel::Bstr(u"seen").get()), S_OK);
    EXPECT_EQ(sink.notes, std::vector<std::u16string>{u"seen"});
    EXPECT_EQ(point->Unadvise(cookie), S_OK);

    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(hub->QueryInterface(IID_PPV_ARGS(dispatch.Put())), S_OK);
    UINT count = 0;
    ASSERT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(dispatch->GetTypeInfo(0, 0, info.Put()), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, IID_IKelBusTestHub);
    info->ReleaseTypeAttr(attr);
    EXPECT_EQ(dispatch->GetTypeInfo(1, 0, info.Put()), DISP_E_BADINDEX);
  });
}

// A thread that owns a window keeps serving messages sent to it while it waits for a reply: here the reply
// comes only after another client thread's sink, asked by the server meanwhile, has sent the window one.
LRESULT CALLBACK CountingWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != WM_USER + 1) return DefWindowProcW(hwnd, msg, wp, lp);
  *reinterpret_cast<DWORD*>(lp) = GetCurrentThreadId();
  return 7;
}

TEST_F(LocalServerTest, AWindowsThreadServesSentMessagesWhileItWaitsForAReply) {
  OnApartment([&] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &CountingWindowProc;
    wc.lpszClassName = u"KelBusTestWindow";
    ASSERT_NE(RegisterClassW(&wc), 0);
    HWND window = CreateWindowExW(0, u"KelBusTestWindow", u"", WS_POPUP, 0, 0, 1, 1, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    auto hub = Hub();
    ASSERT_TRUE(hub);

    DWORD servedOn = 0;
    std::atomic<DWORD> asker{0};
    std::thread other([&] {
      OnApartment([&] {
        auto otherHub = Hub();
        ComPtr<IConnectionPoint> point = EventsPoint(otherHub.get());
        ASSERT_TRUE(point);
        NoteSink sink(otherHub.get());
        sink.ask = [&](const std::u16string& q) {
          return q + u":" + kel::ToUtf16(std::to_string(SendMessageW(window, WM_USER + 1, 0, reinterpret_cast<LPARAM>(&servedOn))));
        };
        DWORD cookie = 0;
        ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
        asker = GetCurrentThreadId();
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        point->Unadvise(cookie);
      });
    });
    ASSERT_TRUE(kel::testing::WaitUntil([&] { return asker.load() != 0; }));
    kel::Bstr answer;
    EXPECT_EQ(hub->Ask(kel::Bstr(u"q").get(), answer.Put()), S_OK);
    EXPECT_EQ(answer.View(), u"q:7");
    EXPECT_EQ(servedOn, GetCurrentThreadId());
    PostThreadMessageW(asker, WM_QUIT, 0, 0);
    other.join();
    DestroyWindow(window);
    UnregisterClassW(u"KelBusTestWindow", nullptr);
  });
}

TEST_F(LocalServerTest, AKilledClientsReferencesAreReleasedItsWatchRunsAndTheIdleServerLeavesAndComesBack) {
  OnApartment([&] {
    auto hub = Hub();
    ASSERT_TRUE(hub);
    LONG tokens = -1, pid = 0;
    ASSERT_EQ(hub->get_Pid(&pid), S_OK);
    ChildProcess holder = ChildProcess::Start(BinDir() / "kel-bus-test-client", {"hold"}, world_.Root() / "holder");
    ASSERT_TRUE(kel::testing::WaitUntil([&] { return ReadAll(world_.Root() / "holder.out").find("ready 00000000") == 0; }))
        << ReadAll(world_.Root() / "holder.out");
    ASSERT_EQ(hub->get_Tokens(&tokens), S_OK);
    EXPECT_EQ(tokens, 1);
    LONG holders = -1;
    ASSERT_EQ(hub->get_TokenHolders(&holders), S_OK);
    EXPECT_EQ(holders, 1);  // the holder's connection, watched by the hub
    kill(holder.Pid(), SIGKILL);
    EXPECT_TRUE(kel::testing::WaitUntil([&] { return SUCCEEDED(hub->get_Tokens(&tokens)) && tokens == 0; }));
    // The watch has run: what the hub kept by the caller's name went with it.
    EXPECT_TRUE(kel::testing::WaitUntil([&] { return SUCCEEDED(hub->get_TokenHolders(&holders)) && holders == 0; }));

    hub.Reset();  // nothing is held now: the server leaves once idle
    EXPECT_TRUE(kel::testing::WaitUntil([&] { return !Alive(pid); }));
    hub = Hub();
    ASSERT_TRUE(hub);
    LONG again = 0;
    ASSERT_EQ(hub->get_Pid(&again), S_OK);
    EXPECT_NE(again, pid);
  });
}

// kel-bus-test-client leave: a server that takes the hub's name, makes doublers, and leaves when told.
class LeavingServer {
 public:
  LeavingServer(const kel::testing::PrivateWorld& world, bool onCall)
      : out_(world.Root() / "leaving"),
        process_(ChildProcess::Start(BinDir() / "kel-bus-test-client",
                                     onCall ? std::vector<std::string>{"leave", "on-call"} : std::vector<std::string>{"leave"},
                                     out_, true)) {
    EXPECT_TRUE(Says("serving")) << Output();
  }
  // Stops serving; it revokes (on-call: once the next call has arrived) and ends.
  void Stop() {
    process_.WriteStdin("stop\n");
    EXPECT_TRUE(Says("stopped")) << Output();
  }
  bool Says(const std::string& word) {
    return kel::testing::WaitUntil([&] { return Output().find(word) != std::string::npos; });
  }
  std::string Output() const { return ReadAll(out_.string() + ".out"); }
  int Pid() const { return process_.Pid(); }
  int Wait(std::chrono::milliseconds deadline = std::chrono::seconds(10)) { return process_.Wait(deadline); }
  // An object this server handed out, held while it is told to stop; the server still serves a call on it.
  ComPtr<IKelBusTestCallback> HeldThroughStop() {
    ComPtr<IKelBusTestCallback> doubler;
    EXPECT_EQ(CoCreateInstance(CLSID_KelBusTestHub, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(doubler.Put())), S_OK);
    Stop();  // and it revokes at once
    LONG result = 0;
    if (doubler) {
      EXPECT_EQ(doubler->Call(21, &result), S_OK);
    }
    EXPECT_EQ(result, 42);
    return doubler;
  }

 private:
  fs::path out_;
  ChildProcess process_;
};

TEST_F(LocalServerTest, ACreationThatReachesALeavingServerGoesOnToTheNextInstance) {
  LeavingServer leaving(world_, true);
  OnApartment([&] {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_KelBusTestHub, CLSCTX_LOCAL_SERVER, nullptr, IID_PPV_ARGS(factory.Put())), S_OK);
    leaving.Stop();
    ComPtr<IKelBusTestHub> hub;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(hub.Put())), S_OK);  // the leaving one makes no hubs
    LONG pid = 0;
    ASSERT_EQ(hub->get_Pid(&pid), S_OK);
    EXPECT_NE(pid, leaving.Pid());  // made by the instance the bus started
  });
  EXPECT_EQ(leaving.Wait(), 0) << leaving.Output();
}

TEST_F(LocalServerTest, AnObjectALeavingServerHandedOutIsServedUntilItsHolderLetsGo) {
  LeavingServer leaving(world_, false);
  OnApartment([&] {
    ComPtr<IKelBusTestCallback> doubler = leaving.HeldThroughStop();
    ASSERT_TRUE(doubler);
    EXPECT_EQ(leaving.Output().find("revoked"), std::string::npos);  // still revoking: the object is held
    doubler.Reset();
  });
  EXPECT_TRUE(leaving.Says("revoked 00000000"));
  EXPECT_EQ(leaving.Wait(), 0) << leaving.Output();
}

// A server that leaves while a client keeps holding what it handed out (told to stop, say) still leaves.
TEST_F(LocalServerTest, ALeavingServerStillHeldLeavesAfterServingItsHoldersAWhile) {
  // Shorter than the default, long enough for the one call made after the stop on a loaded machine.
  kel::testing::ScopedVariable serve("KEL_LEAVING_SERVE_MS", "2000");
  LeavingServer leaving(world_, false);
  OnApartment([&] {
    ComPtr<IKelBusTestCallback> doubler = leaving.HeldThroughStop();  // served while it revokes
    ASSERT_TRUE(doubler);
    LONG result = 0;
    EXPECT_EQ(leaving.Wait(std::chrono::seconds(20)), 0)
        << leaving.Output();
    EXPECT_TRUE(leaving.Says("revoked 00000000"));
    EXPECT_EQ(doubler->Call(21, &result), RPC_E_DISCONNECTED);
  });
}

// Lives only as long as someone holds it; says when it goes.
class Watched final : public kel::com::Object<Watched, kel::com::DispatchImpl<Watched, IKelBusTestCallback>> {
 public:
  static const kel::com::TypeLibraryDescription& TypeLibrary() { return BusTestTypeLibrary(); }
  explicit Watched(std::atomic<bool>* gone) : gone_(gone) {}
  ~Watched() override { *gone_ = true; }
  HRESULT STDMETHODCALLTYPE Call(LONG n, LONG* result) override {
    *result = n * 2;
    return S_OK;
  }

 private:
  std::atomic<bool>* gone_;
};

TEST_F(LocalServerTest, AProxyPassedOnIsTheOwnersReferenceSoItOutlivesTheProcessBetween) {
  OnApartment([&] {
    std::atomic<bool> gone{false};
    auto hub = Hub();
    ASSERT_TRUE(hub);
    {
      ComPtr<IDispatch> object;
      ASSERT_EQ(kel::com::CreateObject<Watched>(nullptr, IID_PPV_ARGS(object.Put()), &gone), S_OK);
      ASSERT_EQ(hub->put_Kept(object.get()), S_OK);  // the server holds a proxy of it, nobody here
      ComPtr<IDispatch> back;
      ASSERT_EQ(hub->get_Kept(back.Put()), S_OK);
      EXPECT_EQ(back.get(), object.get());  // come back home it is the object itself
    }
    auto serve = [](const std::function<bool()>& until) {
      return kel::testing::WaitUntil([&] {
        kel::win::ServeIncoming(10);
        return until();
      });
    };
    const fs::path out = world_.Root() / "third";
    ChildProcess third = ChildProcess::Start(BinDir() / "kel-bus-test-client", {"kept"}, out, true);
    ASSERT_TRUE(serve([&] { return ReadAll(out.string() + ".out").find("got 00000000") != std::string::npos; }))
        << ReadAll(out.string() + ".out");
    EXPECT_EQ(hub->Exit(0), RPC_E_DISCONNECTED);  // the process between goes
    hub.Reset();
    third.WriteStdin("call\n");
    EXPECT_TRUE(serve([&] { return ReadAll(out.string() + ".out").find("call=42 hr=00000000") != std::string::npos; }))
        << ReadAll(out.string() + ".out");
    EXPECT_TRUE(serve([&] { return gone.load(); }));  // the third one's reference was counted, and released
    EXPECT_EQ(third.Wait(), 0);
  });
}

TEST_F(LocalServerTest, ACallWithoutAnswerTimesOutAndAFailureCarriesItsErrorObject) {
  OnApartment([&] {
    auto hub = Hub();
    ASSERT_TRUE(hub);
    // The limit of 200 runs out long before the sleep of 1500 ends, so the client gives up while
    // the server is still busy.
    kel::bus::SetCallTimeout(200);
    EXPECT_EQ(hub->Sleep(1500), RPC_E_TIMEOUT);
    // Reset before the next call, which has to wait out the rest of the server's sleep and would
    // otherwise time out too.
    kel::bus::SetCallTimeout(0);
    LONG pid;
    EXPECT_EQ(hub->get_Pid(&pid), S_OK);  // answered once the server is back

    // The cast is needed because the value has its top bit set, which marks a failure and makes
    // the signed HRESULT negative.
    constexpr HRESULT kFailure = static_cast<HRESULT>(0x80040201u);
    EXPECT_EQ(hub->Fail(kFailure, kel::Bstr(u"it broke").get(), nullptr), kFailure);
    ComPtr<IErrorInfo> info;
    // GetErrorInfo hands the thread's error object over and clears it, so description and source
    // are both read from this one object.
    ASSERT_EQ(GetErrorInfo(0, info.Put()), S_OK);
    kel::Bstr description, source;
    info->GetDescription(description.Put());
    info->GetSource(source.Put());
    EXPECT_EQ(description.View(), u"it broke");
    EXPECT_EQ(source.View(), u"KelBusTestHub");
    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(hub.As(&support), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IKelBusTestHub), S_OK);
  });
}

// Threads with their own apartments and hubs call the same server concurrently. Every text names
// its thread and call number, so a reply that reached the wrong caller would not match.
TEST_F(LocalServerTest, CallsFromSeveralClientThreadsAtOnce) {
  OnApartment([&] { ASSERT_TRUE(Hub()); });  // started once, before the threads race
  constexpr int kThreads = 4, kCalls = 200;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      OnApartment([&] {
        auto hub = Hub();
        // A thread without a hub just stops; the total then falls 200 short of the expected 800
        // and the final comparison fails.
        if (!hub) return;
        for (int i = 0; i < kCalls; ++i) {
          const std::u16string text = kel::ToUtf16("thread " + std::to_string(t) + " call " + std::to_string(i));
          kel::Bstr echoed;
          if (hub->Echo(kel::Bstr(text).get(), echoed.Put()) == S_OK && echoed.View() == text) ++good;
        }
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
}

// Has no bus of its own in the fixture, because its test needs one opened with BusAccess::AnyUser
// and may skip before starting any.
class OtherUserTest : public ::testing::Test {
 protected:
  kel::testing::PrivateWorld world_;
};

TEST_F(OtherUserTest, ACallerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
  kel::testing::PrivateBus bus(world_, kel::testing::BusAccess::AnyUser);
  bus.RegisterServer(BinDir() / "kel-bus-test-server");
  OnApartment([&] {
    ComPtr<IKelBusTestHub> hub;
    ASSERT_EQ(CoCreateInstance(CLSID_KelBusTestHub, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(hub.Put())), S_OK);
    const fs::path out = world_.Root() / "nobody";
    const std::string iid = kel::GuidToUtf8(IID_IClassFactory);
    ChildProcess p = ChildProcess::Start(
        "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/busctl",
                             "--address=" + bus.Address(), "call", kBusTestServerName,
                             "/org/kel/class/5B0C3E217A644C2B9E513D2A10B0C021", "org.kel.IUnknown", "QueryInterface",
                             "s", iid},
        out);
    EXPECT_NE(p.Wait(), 0);
    EXPECT_NE(ReadAll(out.string() + ".err").find("Access denied"), std::string::npos)
        << ReadAll(out.string() + ".err");
    LONG pid;
    EXPECT_EQ(hub->get_Pid(&pid), S_OK);  // its own user is still served
  });
  EXPECT_NE(ReadAll(world_.Root() / "bus" / "daemon.err").find("refused calls from"), std::string::npos);
}
