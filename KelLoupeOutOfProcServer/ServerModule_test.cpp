// The server process's start and end as clients other than the kit's own meet them: a script's busctl call
// that starts it, a lock whose holder leaves, a second instance started by hand, a bus that dies under
// clients; and many plain clients following the documented order at once against a busy source.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "interfaces/KelLoupeOutOfProcServer.h"
#include "KelLoupeOutOfProcServer/ServerTestSupport.h"
#include "outside/LogSource/LogSource.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/com/Guid.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/ScopedVariable.h"
#include "platform/testing/ReadAll.h"
#include "platform/win/Text.h"
#include "platform/win/Wait.h"

namespace {

namespace fs = std::filesystem;
using kel::ComPtr;
using kel::testing::BinDir;
using kel::testing::ChildProcess;
using kel::testing::OnApartment;
using kel::testing::ReadAll;
using kel::testing::WaitUntil;

using kel::loupe::testing::kServerBusName;

// The object path of a class on the bus: its id's 32 hex digits.
std::string ClassPath(REFCLSID clsid) {
  std::string hex;
  for (char16_t c : kel::GuidToString(clsid))
    if (c != u'{' && c != u'}' && c != u'-') hex += static_cast<char>(c);
  return "/org/kel/class/" + hex;
}

class ServerProcess : public kel::loupe::testing::ServerOnBusTest {
 protected:
  // busctl on the private bus, to its end; its exit status, with what it printed in out.
  int Busctl(const std::string& name, std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), "--address=" + bus_->Address());
    ChildProcess p = ChildProcess::Start("/usr/bin/busctl", args, world_.Root() / name);
    const int code = p.Wait(std::chrono::seconds(20));
    if (out) *out = ReadAll(world_.Root() / (name + ".out")) + ReadAll(world_.Root() / (name + ".err"));
    return code;
  }
  // The process that owns name on the bus, 0 when none does.
  int OwnerPid(const std::string& name) {
    std::string out;
    if (Busctl("pid", {"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetConnectionUnixProcessID", "s", name},
               &out) != 0)
      return 0;
    std::istringstream words(out);
    std::string type;
    int pid = 0;
    words >> type >> pid;
    return pid;
  }
  bool ServerRunning() { return OwnerPid(kServerBusName) != 0; }
  std::string Story() const {
    return "\n--- server (bus daemon) stderr:\n" + ReadAll(world_.Root() / "bus" / "daemon.err") +
           "\n--- error log:\n" + ReadAll(world_.ErrorLog());
  }

  kel::logsource::LogSource& StartSource(const std::u16string& name) {
    kel::logsource::LogSourceOptions options;
    options.source = name;
    source_ = std::make_unique<kel::logsource::LogSource>(std::move(options));
    EXPECT_EQ(source_->Start(), S_OK);
    return *source_;
  }
  HRESULT Publish(const std::u16string& description) {
    ComPtr<IKelLoupeLogItem> item;
    HRESULT hr = CoCreateInstance(CLSID_KelLoupeLogItem, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(item.Put()));
    if (FAILED(hr)) return hr;
    item->put_Description(kel::Bstr(description).get());
    item->put_Source(kel::Bstr(u"App").get());
    return source_->Publish(item.get());
  }

  // The source App, publishing numbered items from a thread of its own while the object lives.
  class BusySource {
   public:
    explicit BusySource(ServerProcess& test) : test_(test) {
      test_.StartSource(u"App");
      publisher_ = std::thread([this] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        for (int n = 0; publishing_.load(); ++n) {
          test_.Publish(u"item " + kel::ToUtf16(std::to_string(n)));
          if (n % 20 == 0) Sleep(1);  // busy, yet leaves the machine to the clients
        }
        CoUninitialize();
      });
    }
    ~BusySource() {
      publishing_.store(false);
      publisher_.join();
    }

   private:
    ServerProcess& test_;
    std::atomic<bool> publishing_{true};
    std::thread publisher_;
  };
  // A kel-server-ordered-client process of `clients` clients of App; its output lands in <world>/<name>.out.
  ChildProcess OrderedClients(const std::string& name, int clients) {
    return ChildProcess::Start(BinDir() / "kel-server-ordered-client", {std::to_string(clients), "App"},
                               world_.Root() / name);
  }
  std::string Said(const std::string& name) const {
    return ReadAll(world_.Root() / (name + ".out")) + ReadAll(world_.Root() / (name + ".err"));
  }

  std::unique_ptr<kel::logsource::LogSource> source_;
};

// The server leaves half a second after its last client instead of five, for the test that waits for that.
class ServerProcessQuickIdle : public ServerProcess {
 protected:
  kel::testing::ScopedVariable idle_{"KEL_IDLE_EXIT_MS", "500"};  // set before the bus starts
};

TEST_F(ServerProcessQuickIdle, AScriptsCallStartsItAndItsLockEndsWithTheScriptsConnection) {
  const std::string path = ClassPath(CLSID_KelLoupeOutOfProcServer);
  std::string out;
  // The call that starts the server reaches the class it names, published before the call is served.
  ASSERT_EQ(Busctl("lock", {"call", kServerBusName, path, "org.kel.IClassFactory", "LockServer", "b", "true"}, &out), 0)
      << out << Story();
  EXPECT_EQ(out.substr(0, 3), "i 0") << out;
  // A malformed call is answered with its HRESULT and the words for it.
  EXPECT_NE(Busctl("bad", {"call", kServerBusName, path, "org.kel.IClassFactory", "LockServer", "s", "yes"}, &out), 0);
  EXPECT_NE(out.find("0x8001010F RPC_E_INVALID_DATA: "), std::string::npos) << out;
  // busctl has ended, and its lock with its connection: the idle server leaves.
  EXPECT_TRUE(WaitUntil([&] { return !ServerRunning(); }, std::chrono::seconds(20))) << Story();
}

TEST_F(ServerProcess, ASecondInstanceThatCannotOwnTheNameSaysSoAndLeaves) {
  ChildProcess first = ChildProcess::Start(Server(), {"-Embedding"}, world_.Root() / "first");
  ASSERT_TRUE(WaitUntil([&] { return OwnerPid(kServerBusName) == first.Pid(); })) << ReadAll(world_.Root() / "first.err");
  ChildProcess second = ChildProcess::Start(Server(), {"-Embedding"}, world_.Root() / "second");
  EXPECT_EQ(second.Wait(), 1);
  const std::string said = ReadAll(world_.Root() / "second.err");
  EXPECT_NE(said.find(std::string("the bus name ") + kServerBusName + " belongs to another process"), std::string::npos)
      << said;
  EXPECT_EQ(OwnerPid(kServerBusName), first.Pid());
}

// A client's sink that ends the bus daemon once items stream to it: the server is busy sending to this
// client, which still holds it and whose pipe instance is reading, when its bus goes.
class EndsTheBusWhenItemsCome final
    : public kel::loupe::KelLoupeEventSink<EndsTheBusWhenItemsCome, DIID__IKelLoupeOutOfProcServerEvents> {
 public:
  explicit EndsTheBusWhenItemsCome(int daemon) : daemon_(daemon) {}
  LONG id = 0;  // Connect's answer, once it has returned
  bool ended = false;

  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    if (dispid == DISPID_OnGetClientID && result && id) {
      result->vt = VT_I4;
      result->lVal = id;
    } else if (dispid == DISPID_OnReceiveLogItem && !ended) {
      ended = true;
      kill(daemon_, SIGKILL);
    }
    return S_OK;
  }

 private:
  int daemon_;
};

TEST_F(ServerProcess, ABusThatDiesUnderItsClientsEndsTheServerCleanly) {
  BusySource busy(*this);
  ChildProcess server = ChildProcess::Start(Server(), {"-Embedding"}, world_.Root() / "server");
  ASSERT_TRUE(WaitUntil([&] { return OwnerPid(kServerBusName) == server.Pid(); }));
  const int daemon = OwnerPid("org.freedesktop.DBus");
  ASSERT_GT(daemon, 0);
  OnApartment([&] {
    ComPtr<IKelLoupeOutOfProcServer> client;
    ASSERT_EQ(CoCreateInstance(CLSID_KelLoupeOutOfProcServer, nullptr, CLSCTX_LOCAL_SERVER,
                               IID_PPV_ARGS(client.Put())),
              S_OK);
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(client->QueryInterface(IID_PPV_ARGS(container.Put())), S_OK);
    ASSERT_EQ(container->FindConnectionPoint(DIID__IKelLoupeOutOfProcServerEvents, point.Put()), S_OK);
    ComPtr<EndsTheBusWhenItemsCome> sink;
    ASSERT_EQ(kel::com::MakeObject(&sink, daemon), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IDispatch*>(sink.get()), &cookie), S_OK);
    ASSERT_EQ(client->Connect(kel::Bstr(u".").get(), kel::Bstr(u"App").get(), &sink->id), S_OK);
    ASSERT_TRUE(kel::testing::PumpUntil([&] { return sink->ended; }));
    EXPECT_EQ(server.Wait(std::chrono::seconds(20)), 0) << ReadAll(world_.Root() / "server.err");
  });
}

// A lone newcomer is asked for its id right after its Connect is answered: the two arrive together often, and
// the question must find Connect returned.
TEST_F(ServerProcess, LoneClientsInTheDocumentedOrderAreAlwaysBound) {
  BusySource busy(*this);
  for (int i = 0; i < 20; ++i) {
    ChildProcess client = OrderedClients("lone", 1);
    ASSERT_EQ(client.Wait(std::chrono::seconds(30)), 0) << "client " << i << ": " << Said("lone") << Story();
  }
}

TEST_F(ServerProcess, FiftyClientsInTheDocumentedOrderAtOnceAllReceiveFromABusySource) {
  BusySource busy(*this);
  // Five processes of ten clients, each client on its own thread with its own bus connection.
  std::vector<ChildProcess> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(OrderedClients("clients" + std::to_string(i), 10));
  }
  for (int i = 0; i < 5; ++i) {
    const std::string name = "clients" + std::to_string(i);
    EXPECT_EQ(clients[i].Wait(std::chrono::seconds(90)), 0) << Said(name) << Story();
  }
}

}  // namespace
