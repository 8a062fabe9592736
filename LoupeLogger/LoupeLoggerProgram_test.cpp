// The LoupeLogger executable as a program: registration, the switch rule and the start sequence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "LoupeLogger/KelLoupeLogger.h"
#include "LoupeLogger/LoggerTestSupport.h"
#include "outside/KelServiceManager/PublishTestSupport.h"
#include "platform/com/Activation.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/com/HResult.h"
#include "platform/com/TypeLibRegistry.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"
#include "platform/win/Time.h"
#include "platform/win/WinError.h"
#include "platform/testing/ReadAll.h"

namespace kel::logger {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

// Paths below HKEY_CLASSES_ROOT, the root that Value and KeyExists open. The class and the AppID
// have different GUIDs, ...CD7A and ...CD6A.
constexpr char16_t kClassKey[] = u"CLSID\\{D642CD7A-47B8-11D4-98EC-00A0C9B2FAC0}";
constexpr char16_t kAppIdKey[] = u"AppID\\{D642CD6A-47B8-11D4-98EC-00A0C9B2FAC0}";
constexpr char16_t kAppId[] = u"{D642CD6A-47B8-11D4-98EC-00A0C9B2FAC0}";

// Gives nullopt both for a missing key and for a value that cannot be read as a string, so
// comparing the result with a text fails in either case.
std::optional<std::u16string> Value(std::u16string_view key, std::u16string_view name = u"") {
  win::RegistryKey k;
  if (k.Open(HKEY_CLASSES_ROOT, key) != ERROR_SUCCESS) return std::nullopt;
  std::u16string value;
  if (k.GetString(name, &value) != ERROR_SUCCESS) return std::nullopt;
  return value;
}

// Every failure to open counts as absent, not just a missing key.
bool KeyExists(std::u16string_view key) {
  win::RegistryKey k;
  return k.Open(HKEY_CLASSES_ROOT, key) == ERROR_SUCCESS;
}


// Each test gets its own world and a bus on which nothing is registered yet; the tests run
// /RegServer themselves, because registration is part of what they check. The bus is declared
// after the world and so is destroyed before it.
class LoupeLoggerProgram : public ::testing::Test {
 protected:
  void SetUp() override { bus_ = std::make_unique<testing::PrivateBus>(world_); }
  fs::path ActivationFile() const { return bus_->ServiceDir() / "org.kel.Server.LoupeLogger.service"; }
  fs::path Program() const { return testing::BinDir() / "LoupeLogger"; }
  // Runs the logger to its end; its exit status.
  int Run(std::vector<std::string> args, const std::string& capture = "logger") {
    // The child's output goes to files named after capture, and Err reads the one with standard
    // error. Processes whose messages must be told apart need different capture names.
    return ChildProcess::Start(Program(), args, world_.Root() / capture).Wait(std::chrono::seconds(30));
  }
  std::string Err(const std::string& capture = "logger") { return kel::testing::ReadAll(world_.Root() / (capture + ".err")); }

  testing::PrivateWorld world_;
  std::unique_ptr<testing::PrivateBus> bus_;
};

// Registers, compares every entry with literal values, loads the type library as a client would,
// then unregisters and checks that the same entries are gone.
TEST_F(LoupeLoggerProgram, RegServerWritesEveryEntryAndTheActivationFileUnregServerRemovesThemButTheAppIdKey) {
  ASSERT_EQ(Run({"/RegServer"}), 0) << Err();
  // The canonical path is compared because LocalServer32 must hold the absolute path of the
  // executable, whatever way BinDir spells it.
  std::u16string path = ToUtf16(fs::canonical(Program()).string());
  // The whole file is compared. Its Exec line ends in -Embedding, which main reads as a request to
  // serve, so an activation never registers anything.
  EXPECT_EQ(kel::testing::ReadAll(ActivationFile()), "[D-BUS Service]\nName=org.kel.Server.LoupeLogger\nExec=" +
                                            fs::canonical(Program()).string() + " -Embedding\n");
  EXPECT_EQ(Value(kAppIdKey), u"LoupeLogger");
  EXPECT_EQ(Value(u"AppID\\LoupeLogger.EXE", u"AppID"), kAppId);
  EXPECT_EQ(Value(u"LoupeLogger.LoupeLogger"), u"LoupeLogger Class");
  EXPECT_EQ(Value(u"LoupeLogger.LoupeLogger\\CLSID"), u"{D642CD7A-47B8-11D4-98EC-00A0C9B2FAC0}");
  EXPECT_EQ(Value(kClassKey), u"LoupeLogger Class");
  const std::u16string cls = kClassKey;
  EXPECT_EQ(Value(cls + u"\\ProgID"), u"LoupeLogger.LoupeLogger");
  EXPECT_EQ(Value(cls + u"\\VersionIndependentProgID"), u"LoupeLogger.LoupeLogger");
  EXPECT_TRUE(KeyExists(cls + u"\\Programmable"));
  EXPECT_EQ(Value(cls + u"\\LocalServer32"), path);
  EXPECT_EQ(Value(cls, u"AppID"), kAppId);
  EXPECT_EQ(Value(cls + u"\\TypeLib"), u"{D642CD69-47B8-11D4-98EC-00A0C9B2FAC0}");
  EXPECT_EQ(Value(u"TypeLib\\{D642CD69-47B8-11D4-98EC-00A0C9B2FAC0}\\1.0"), u"KelLoupeLogger");
  // The path is that of the library beside the executable, since RegisterLogger registers the type
  // library from there and refuses with TYPE_E_CANTLOADLIBRARY when it is missing.
  EXPECT_EQ(Value(u"TypeLib\\{D642CD69-47B8-11D4-98EC-00A0C9B2FAC0}\\1.0\\0\\linux64"),
            ToUtf16(fs::canonical(testing::BinDir() / "libLoupeLoggerPS.so").string()));
  EXPECT_EQ(Value(u"Interface\\{D642CD79-47B8-11D4-98EC-00A0C9B2FAC0}"), u"IKelLoupeLogger");
  // Clients load the description from there.
  ComPtr<ITypeLib> library;
  ASSERT_EQ(LoadRegTypeLib(LIBID_KelLoupeLogger, 1, 0, 0, library.Put()), S_OK);
  ComPtr<ITypeInfo> info;
  EXPECT_EQ(library->GetTypeInfoOfGuid(IID_IKelLoupeLogger, info.Put()), S_OK);
  // Both references are let go before the entries they were loaded through are removed.
  library.Reset();
  info.Reset();

  // A dash introduces a switch just as a slash does.
  ASSERT_EQ(Run({"-UnregServer"}), 0) << Err();
  for (std::u16string_view gone : {std::u16string_view(kAppIdKey), std::u16string_view(u"AppID\\LoupeLogger.EXE"),
                                   std::u16string_view(u"LoupeLogger.LoupeLogger"), std::u16string_view(kClassKey),
                                   std::u16string_view(u"TypeLib\\{D642CD69-47B8-11D4-98EC-00A0C9B2FAC0}"),
                                   std::u16string_view(u"Interface\\{D642CD79-47B8-11D4-98EC-00A0C9B2FAC0}")}) {
    EXPECT_FALSE(KeyExists(gone)) << ToUtf8(gone);
  }
  // What stays is the shared parent key AppID, like CLSID; the logger's own entry below it is
  // among those checked as gone above.
  EXPECT_TRUE(KeyExists(u"AppID"));
  EXPECT_TRUE(KeyExists(u"CLSID"));
  EXPECT_FALSE(fs::exists(ActivationFile()));
}

TEST_F(LoupeLoggerProgram, OnlyASwitchThatEndsTheLineRegisters) {
  // The earlier -Embedding does not count, and the lower-case spelling is accepted.
  ASSERT_EQ(Run({"-Embedding", "/regserver"}), 0) << Err();
  EXPECT_TRUE(KeyExists(kClassKey));
  ASSERT_EQ(Run({"/UNREGSERVER"}), 0) << Err();
  EXPECT_FALSE(KeyExists(kClassKey));

  // Followed by a second switch, the program serves instead: without a registered service manager its
  // start stops at the service manager, with that step's code.
  EXPECT_EQ(Run({"/RegServer", "/s"}), 1);
  // ServeLogger returns this code when it cannot create the service manager. The kit's components
  // are not registered in this test, so the start gets past the class object's registration and
  // fails at that step.
  EXPECT_EQ(Err(), "LoupeLogger: serving failed: " + DescribeHResult(static_cast<HRESULT>(0xC0001004)) + "\n");
  EXPECT_FALSE(KeyExists(kClassKey));
}

// Covers a run ended by a signal, and what a second server does during it.
TEST_F(LoupeLoggerProgram, ServesUntilTerminatedAndPublishesOnItsSourceMeanwhile) {
  // ServeLogger creates the service manager in its own process, so the kit must be registered
  // before any server starts.
  testing::RegisterKitComponents();
  ASSERT_EQ(Run({"/RegServer"}, "regserver"), 0) << Err("regserver");
  auto logger = ChildProcess::Start(Program(), {"-Embedding"}, world_.Root() / "logger");
  // ServeLogger registers the class object before it starts the service manager. Once the source
  // is served, the first server therefore already holds the bus name, and the second one below is
  // sure to find it taken.
  ASSERT_TRUE(testing::WaitUntil([] { return test::SourceIsServed(u"LoupeLogger"); })) << Err();

  // A second server while the first one runs cannot have the bus name: it says so and ends.
  EXPECT_EQ(Run({"-Embedding"}, "second"), 1);
  EXPECT_EQ(Err("second"), "LoupeLogger: serving failed: " +
                               DescribeHResult(HRESULT_FROM_WIN32(ERROR_SERVICE_ALREADY_RUNNING)) + "\n");

  logger.Terminate();
  // Status 0 shows the orderly way out: WatchSignals turns the first signal into WM_QUIT, the
  // message loop ends and ServeLogger returns S_OK. A second signal would have ended the process
  // with 128 plus its number.
  EXPECT_EQ(logger.Wait(), 0) << Err();
  EXPECT_FALSE(test::SourceIsServed(u"LoupeLogger"));
  EXPECT_EQ(Err(), "");
}

// The idle time must count from the last client's release and not from the server's start. The
// test first waits without a client, then lets one come and go, and measures from there.
TEST_F(LoupeLoggerProgram, StartedWithoutAClientItStaysUntilAFirstClientHasComeAndGoneThenEndsItsIdleTimeLater) {
  testing::RegisterKitComponents();
  ASSERT_EQ(Run({"/RegServer"}, "regserver"), 0) << Err("regserver");
  constexpr DWORD kIdleMs = 500;  // the default's five seconds would only make the test longer
  // Set before the logger starts, because the child takes its environment at that moment.
  test::ScopedVariable idle("KEL_IDLE_EXIT_MS", std::to_string(kIdleMs));
  auto logger = ChildProcess::Start(Program(), {"-Embedding"}, world_.Root() / "logger");
  // Being served is the starting point for the wait below, so the time the start takes is not
  // counted in it.
  ASSERT_TRUE(testing::WaitUntil([] { return test::SourceIsServed(u"LoupeLogger"); })) << Err();
  // Three idle times: a server that counted from its own start would be gone by now.
  EXPECT_FALSE(testing::WaitUntil([&] { return !logger.Running(); }, std::chrono::milliseconds(3 * kIdleMs)));

  ULONGLONG released = 0;
  testing::OnApartment([&] {
    ComPtr<IKelLoupeLogger> client;
    ASSERT_EQ(CoCreateInstance(CLSID_KelLoupeLogger, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(client.Put())), S_OK);
    ASSERT_EQ(client->LogMessage(Bstr(u"the first client").get()), S_OK);
    client.Reset();
    // Taken right after the release, the moment from which the idle time is measured below.
    released = GetTickCount64();
  });
  // The server started by hand answered: the record is its own, written just after the reply.
  ASSERT_TRUE(testing::WaitUntil([&] { return !test::LogRecords(world_.ErrorLog()).empty(); }));
  auto records = test::LogRecords(world_.ErrorLog());
  EXPECT_EQ(test::FirstDescription(records.back()), "the first client");
  // The pid tells the server started by hand from another one that the bus might have started for
  // this client.
  EXPECT_EQ(records.back().NumberOf("pid"), logger.Pid());

  EXPECT_EQ(logger.Wait(std::chrono::seconds(20)), 0) << Err();
  ULONGLONG took = GetTickCount64() - released;
  // Only the lower bound is checked, here 500 ms: took also contains the server's shutdown and
  // this process's wait, which vary with the load. The upper bound is the 20 seconds given to
  // Wait.
  EXPECT_GE(took, kIdleMs) << "ended before its idle time";
  EXPECT_FALSE(test::SourceIsServed(u"LoupeLogger"));
}

TEST_F(LoupeLoggerProgram, WithoutABusTheServerSaysSoAndEnds) {
  testing::RegisterKitComponents();
  // Registration is done while the bus still runs, so that the missing bus is all that stands in
  // the server's way later.
  ASSERT_EQ(Run({"/RegServer"}, "regserver"), 0) << Err("regserver");
  bus_.reset();
  // Points the child at a socket path inside the world where no bus listens, which also keeps it
  // away from the bus of the user's own session.
  test::ScopedVariable noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (world_.Root() / "no-bus").string());
  EXPECT_EQ(Run({"-Embedding"}), 1);
  // Only the code is compared; the words that follow it are left open.
  EXPECT_TRUE(Err().starts_with("LoupeLogger: serving failed: 0x800706BA")) << Err();
}

}  // namespace
}  // namespace kel::logger
