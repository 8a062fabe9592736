// The LoupeLogger executable as a program: registration, the switch rule and the start sequence.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "LoupeLogger/KelLoupeLogger.h"
#include "platform/com/ComPtr.h"
#include "platform/com/HResult.h"
#include "platform/com/TypeLibRegistry.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/File.h"
#include "platform/win/Handle.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"
#include "protocol/LoupePipeNames.h"

namespace kel::logger {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

constexpr char16_t kClassKey[] = u"CLSID\\{D642CD7A-47B8-11D4-98EC-00A0C9B2FAC0}";
constexpr char16_t kAppIdKey[] = u"AppID\\{D642CD6A-47B8-11D4-98EC-00A0C9B2FAC0}";
constexpr char16_t kAppId[] = u"{D642CD6A-47B8-11D4-98EC-00A0C9B2FAC0}";

std::optional<std::u16string> Value(std::u16string_view key, std::u16string_view name = u"") {
  win::RegistryKey k;
  if (k.Open(HKEY_CLASSES_ROOT, key) != ERROR_SUCCESS) return std::nullopt;
  std::u16string value;
  if (k.GetString(name, &value) != ERROR_SUCCESS) return std::nullopt;
  return value;
}

bool KeyExists(std::u16string_view key) {
  win::RegistryKey k;
  return k.Open(HKEY_CLASSES_ROOT, key) == ERROR_SUCCESS;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool DataPipeExists(std::u16string_view source) {
  HANDLE pipe = CreateFileW(loupe::BuildDataPipeName(u".", source).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return false;
  CloseHandle(pipe);
  return true;
}

class LoupeLoggerProgram : public ::testing::Test {
 protected:
  fs::path Program() const { return testing::BinDir() / "LoupeLogger"; }
  // Runs the logger to its end; its exit status.
  int Run(std::vector<std::string> args, const std::string& capture = "logger") {
    return ChildProcess::Start(Program(), args, world_.Root() / capture).Wait(std::chrono::seconds(30));
  }
  std::string Err(const std::string& capture = "logger") { return ReadFile(world_.Root() / (capture + ".err")); }

  testing::PrivateWorld world_;
};

TEST_F(LoupeLoggerProgram, RegServerWritesEveryEntryAndUnregServerRemovesThemButTheAppIdKey) {
  ASSERT_EQ(Run({"/RegServer"}), 0) << Err();
  std::u16string path = ToUtf16(fs::canonical(Program()).string());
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
  EXPECT_EQ(Value(u"TypeLib\\{D642CD69-47B8-11D4-98EC-00A0C9B2FAC0}\\1.0\\0\\linux64"),
            ToUtf16(fs::canonical(testing::BinDir() / "libLoupeLoggerPS.so").string()));
  EXPECT_EQ(Value(u"Interface\\{D642CD79-47B8-11D4-98EC-00A0C9B2FAC0}"), u"IKelLoupeLogger");
  // Clients load the description from there.
  ComPtr<ITypeLib> library;
  ASSERT_EQ(LoadRegTypeLib(LIBID_KelLoupeLogger, 1, 0, 0, library.Put()), S_OK);
  ComPtr<ITypeInfo> info;
  EXPECT_EQ(library->GetTypeInfoOfGuid(IID_IKelLoupeLogger, info.Put()), S_OK);
  library.Reset();
  info.Reset();

  ASSERT_EQ(Run({"-UnregServer"}), 0) << Err();
  for (std::u16string_view gone : {std::u16string_view(kAppIdKey), std::u16string_view(u"AppID\\LoupeLogger.EXE"),
                                   std::u16string_view(u"LoupeLogger.LoupeLogger"), std::u16string_view(kClassKey),
                                   std::u16string_view(u"TypeLib\\{D642CD69-47B8-11D4-98EC-00A0C9B2FAC0}"),
                                   std::u16string_view(u"Interface\\{D642CD79-47B8-11D4-98EC-00A0C9B2FAC0}")}) {
    EXPECT_FALSE(KeyExists(gone)) << ToUtf8(gone);
  }
  EXPECT_TRUE(KeyExists(u"AppID"));
  EXPECT_TRUE(KeyExists(u"CLSID"));
}

TEST_F(LoupeLoggerProgram, OnlyASwitchThatEndsTheLineRegisters) {
  ASSERT_EQ(Run({"-Embedding", "/regserver"}), 0) << Err();
  EXPECT_TRUE(KeyExists(kClassKey));
  ASSERT_EQ(Run({"/UNREGSERVER"}), 0) << Err();
  EXPECT_FALSE(KeyExists(kClassKey));

  // Followed by a second switch, the program serves instead: without a registered service manager its
  // start stops at the service manager, with that step's code.
  EXPECT_EQ(Run({"/RegServer", "/s"}), 1);
  EXPECT_EQ(Err(), "LoupeLogger: serving failed: " + DescribeHResult(static_cast<HRESULT>(0xC0001004)) + "\n");
  EXPECT_FALSE(KeyExists(kClassKey));
}

TEST_F(LoupeLoggerProgram, ServesUntilTerminatedAndPublishesOnItsSourceMeanwhile) {
  testing::RegisterKitComponents();
  auto logger = ChildProcess::Start(Program(), {"-Embedding"}, world_.Root() / "logger");
  ASSERT_TRUE(testing::WaitUntil([] { return DataPipeExists(u"LoupeLogger"); })) << Err();
  logger.Terminate();
  EXPECT_EQ(logger.Wait(), 0) << Err();
  EXPECT_FALSE(DataPipeExists(u"LoupeLogger"));
  EXPECT_EQ(Err(), "");
}

}  // namespace
}  // namespace kel::logger
