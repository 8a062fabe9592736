#include "platform/bus/LocalServer.h"

#include <gtest/gtest.h>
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
#include "platform/com/ComPtr.h"
#include "platform/com/Variant.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"
#include "platform/win/WinError.h"

namespace {

namespace fs = std::filesystem;
using kel::ComPtr;
using kel::testing::BinDir;
using kel::testing::ChildProcess;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A bus connection belongs to its thread: each test's calls run on a fresh single-threaded apartment, so
// nothing carries over to the next test's bus.
void OnApartment(const std::function<void()>& body) {
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    body();
    CoUninitialize();
  }).join();
}

int RunToEnd(const fs::path& program, const std::vector<std::string>& args, const fs::path& capture = {}) {
  ChildProcess p = ChildProcess::Start(program, args, capture);
  return p.Wait();
}

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<kel::testing::PrivateBus>(world_);
    ASSERT_EQ(RunToEnd(Server(), {"/RegServer"}, world_.Root() / "regserver"), 0) << ReadFile(world_.Root() / "regserver.err");
  }
  fs::path Server() const { return BinDir() / "kel-bus-test-server"; }

  static ComPtr<IKelBusTestHub> Hub(HRESULT* hr = nullptr) {
    ComPtr<IKelBusTestHub> hub;
    HRESULT result = CoCreateInstance(CLSID_KelBusTestHub, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(hub.Put()));
    if (hr) *hr = result;
    EXPECT_TRUE(hr || SUCCEEDED(result)) << std::hex << result << " " << kel::ToUtf8(kel::com::LastActivationMessage());
    return hub;
  }

  kel::testing::PrivateWorld world_;
  std::unique_ptr<kel::testing::PrivateBus> bus_;
};

TEST_F(LocalServerTest, RegServerWritesTheEntriesAndTheActivationFileTheBusStartsTheServerFrom) {
  const fs::path service = bus_->ServiceDir() / (std::string(kBusTestServerName) + ".service");
  EXPECT_EQ(kel::bus::ServiceFilePath(kBusTestServerName), service);
  EXPECT_EQ(ReadFile(service), "[D-BUS Service]\nName=" + std::string(kBusTestServerName) + "\nExec=" +
                                   fs::canonical(Server()).string() + " -Embedding\n");
  std::string name;
  ASSERT_EQ(kel::bus::BusNameOfClass(CLSID_KelBusTestHub, &name), S_OK);
  EXPECT_EQ(name, kBusTestServerName);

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
      if (v.vt != VT_EMPTY) {
        ASSERT_EQ(VariantChangeType(&a, &v, 0, VT_BSTR), S_OK);
        ASSERT_EQ(VariantChangeType(&b, &back, 0, VT_BSTR), S_OK);
        EXPECT_EQ(kel::Bstr(a.bstrVal).View(), kel::Bstr(b.bstrVal).View());
      }
    }
    SHORT i2 = 41;
    double r8 = 1.25;
    VARIANT_BOOL flag = VARIANT_TRUE;
    BSTR text = kel::Bstr(u"in").Detach();
    ASSERT_EQ(hub->Bump(&i2, &r8, &flag, &text), S_OK);
    EXPECT_EQ(i2, 42);
    EXPECT_EQ(r8, 2.5);
    EXPECT_EQ(flag, VARIANT_FALSE);
    EXPECT_EQ(kel::Bstr::Adopt(text).View(), u"in!");
  });
}

TEST_F(LocalServerTest, TwoClientProcessesShareOneSingleton) {
  OnApartment([&] {
    auto hub = Hub();
    ASSERT_TRUE(hub);
    ASSERT_EQ(RunToEnd(BinDir() / "kel-bus-test-client", {"note", "from the other client"}, world_.Root() / "client"), 0)
        << ReadFile(world_.Root() / "client.out");
    kel::Bstr note;
    ASSERT_EQ(hub->get_Note(note.Put()), S_OK);
    EXPECT_EQ(note.View(), u"from the other client");
  });
}

TEST_F(LocalServerTest, AServerThatDiesDuringACallFailsItAtOnce) {
  OnApartment([&] {
    auto hub = Hub();
    ASSERT_TRUE(hub);
    EXPECT_EQ(hub->Exit(3), RPC_E_DISCONNECTED);
    LONG pid;
    EXPECT_EQ(hub->get_Pid(&pid), RPC_E_DISCONNECTED);
  });
}

TEST_F(LocalServerTest, IntrospectionShowsTheObjectsToBusTools) {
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
      return ReadFile(out.string() + ".out");
    };
    const std::string tree = busctl({"tree", kBusTestServerName});
    EXPECT_NE(tree.find("/org/kel/object/1"), std::string::npos) << tree;
    EXPECT_NE(tree.find("/org/kel/class/5B0C3E217A644C2B9E513D2A10B0C021"), std::string::npos) << tree;
    const std::string hubXml = busctl({"introspect", "--xml-interface", kBusTestServerName, "/org/kel/object/1"});
    EXPECT_NE(hubXml.find("<interface name=\"org.kel.IKelBusTestHub\">"), std::string::npos) << hubXml;
    EXPECT_NE(hubXml.find("<method name=\"Echo\"><arg name=\"text\" type=\"s\" direction=\"in\"/>"), std::string::npos);
    EXPECT_NE(hubXml.find("<method name=\"get_Note\">"), std::string::npos);
  });
}

// Activation failures, each on its own thread's connection.
struct Failure {
  const char* what;
  std::function<void(const kel::testing::PrivateWorld&)> arrange;
  HRESULT expected;
  const char* message;  // a part of the activation message
};

void WriteFakeServer(const kel::testing::PrivateWorld& world, const std::string& exec) {
  kel::win::RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_CLASSES_ROOT, u"CLSID\\{5B0C3E22-7A64-4C2B-9E51-3D2A10B0C022}\\LocalServer32"), ERROR_SUCCESS);
  key.SetString(u"", u"/nowhere");
  ASSERT_EQ(key.Create(HKEY_CLASSES_ROOT, u"CLSID\\{5B0C3E22-7A64-4C2B-9E51-3D2A10B0C022}"), ERROR_SUCCESS);
  key.SetString(u"AppID", u"{5B0C3E32-7A64-4C2B-9E51-3D2A10B0C032}");
  ASSERT_EQ(key.Create(HKEY_CLASSES_ROOT, u"AppID\\{5B0C3E32-7A64-4C2B-9E51-3D2A10B0C032}"), ERROR_SUCCESS);
  key.SetString(u"", u"KelBusFake");
  std::ofstream(world.Root() / "data" / "dbus-1" / "services" / "org.kel.Server.KelBusFake.service")
      << "[D-BUS Service]\nName=org.kel.Server.KelBusFake\nExec=" << exec << "\n";
}

constexpr CLSID kFakeClass = kel::MakeGuid("{5B0C3E22-7A64-4C2B-9E51-3D2A10B0C022}");

class ActivationFailure : public LocalServerTest, public ::testing::WithParamInterface<int> {};

TEST_P(ActivationFailure, GivesThePlatformsCode) {
  const Failure failures[] = {
      {"class not registered", [](const auto&) {}, REGDB_E_CLASSNOTREG, "not registered"},
      {"executable cannot be started", [](const auto& w) { WriteFakeServer(w, "/nonexistent/kel-server -Embedding"); },
       CO_E_SERVER_EXEC_FAILURE, "could not start"},
      {"started but never registers", [](const auto& w) { WriteFakeServer(w, "/bin/sleep 4"); },
       CO_E_SERVER_EXEC_FAILURE, "KelBusFake"},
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

INSTANTIATE_TEST_SUITE_P(Cases, ActivationFailure, ::testing::Range(0, 4));

}  // namespace
