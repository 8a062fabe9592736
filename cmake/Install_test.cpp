// `make install` into a temporary prefix, the kit used from that prefix alone, the README's example built
// against it, and `make uninstall`: nothing of the kit is left in the prefix or the registry.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/testing/ReadAll.h"
#include "platform/testing/ScopedVariable.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"

namespace kel::install {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

using kel::testing::ReadAll;
using kel::testing::ScopedVariable;

// The README's example: the first ```cpp block of its section on applications, and the build line under it.
struct ReadmeExample {
  std::string source;
  std::string build;
};

ReadmeExample ExampleOfReadme() {
  const std::string readme = ReadAll(fs::path(KEL_SOURCE_DIR) / "README.md");
  ReadmeExample example;
  std::size_t section = readme.find("\n## Using the kit in your own application");
  if (section == std::string::npos) return example;
  std::size_t begin = readme.find("```cpp\n", section);
  std::size_t end = begin == std::string::npos ? begin : readme.find("```\n", begin + 7);
  if (end == std::string::npos) return example;
  example.source = readme.substr(begin + 7, end - begin - 7);
  std::size_t build = readme.find("\n    c++ ", end);
  if (build != std::string::npos) {
    build += 5;
    example.build = readme.substr(build, readme.find('\n', build) - build);
  }
  return example;
}

// Every key of the registry as a path, with the number of values it holds.
void CollectKeys(HKEY parent, const std::u16string& path, std::vector<std::pair<std::string, std::size_t>>* out) {
  win::RegistryKey key;
  ASSERT_EQ(key.Open(parent, u""), ERROR_SUCCESS) << ToUtf8(path);
  for (const std::u16string& sub : key.SubKeys()) {
    win::RegistryKey child;
    ASSERT_EQ(child.Open(key.get(), sub), ERROR_SUCCESS) << ToUtf8(path + u"\\" + sub);
    out->emplace_back(ToUtf8(path + u"\\" + sub), child.ValueNames().size());
    CollectKeys(child.get(), path + u"\\" + sub, out);
  }
}

std::vector<std::pair<std::string, std::size_t>> AllKeys() {
  std::vector<std::pair<std::string, std::size_t>> keys;
  for (auto [root, name] : {std::pair{HKEY_CLASSES_ROOT, u"HKCR"}, {HKEY_CURRENT_USER, u"HKCU"},
                            {HKEY_LOCAL_MACHINE, u"HKLM"}}) {
    CollectKeys(root, name, &keys);
  }
  return keys;
}

// The servers of every registered class: InprocServer32 and LocalServer32 of each CLSID key.
std::vector<std::string> ClassServers() {
  std::vector<std::string> servers;
  win::RegistryKey classes;
  if (classes.Open(HKEY_CLASSES_ROOT, u"CLSID") != ERROR_SUCCESS) return servers;
  for (const std::u16string& clsid : classes.SubKeys()) {
    for (const char16_t* kind : {u"InprocServer32", u"LocalServer32"}) {
      win::RegistryKey server;
      std::u16string path;
      if (server.Open(classes.get(), clsid + u"\\" + kind) == ERROR_SUCCESS &&
          server.GetString(u"", &path) == ERROR_SUCCESS) {
        servers.push_back(ToUtf8(path));
      }
    }
  }
  return servers;
}

class Install : public ::testing::Test {
 protected:
  // Runs a program to its end; its output goes to NAME.out and NAME.err in the world's folder.
  int Run(const fs::path& program, const std::vector<std::string>& args, const std::string& name) {
    return ChildProcess::Start(program, args, world.Root() / name).Wait(std::chrono::seconds(60));
  }
  std::string Out(const std::string& name) { return ReadAll(world.Root() / (name + ".out")); }
  std::string Err(const std::string& name) { return ReadAll(world.Root() / (name + ".err")); }

  testing::PrivateWorld world;
  testing::PrivateBus bus{world};  // the bus activation files go to its data folder, not the user's
  const fs::path prefix = world.Root() / "prefix";
};

TEST_F(Install, RunsFromThePrefixAloneAndUninstallsWithoutATrace) {
  // What a build tree registered for the same classes is replaced.
  testing::RegisterKitComponents({"libKelLoupe.so", "libKelLoupePoll.so"});
  ASSERT_EQ(Run(KEL_CMAKE_COMMAND, {"--install", KEL_BUILD_DIR, "--prefix", prefix.string()}, "install"), 0)
      << Out("install") << Err("install");

  const std::vector<std::string> servers = ClassServers();
  ASSERT_FALSE(servers.empty());
  for (const std::string& server : servers) EXPECT_EQ(server.rfind(prefix.string() + "/", 0), 0u) << server;
  // The local servers' bus activation files start the installed executables.
  std::vector<fs::path> activation;
  for (const auto& entry : fs::directory_iterator(bus.ServiceDir())) activation.push_back(entry.path());
  EXPECT_EQ(activation.size(), 2u);  // LoupeLogger and KelLoupeOutOfProcServer
  for (const fs::path& file : activation) {
    EXPECT_NE(ReadAll(file).find("\nExec=" + (prefix / "lib/loupe").string() + "/"), std::string::npos)
        << file << ":\n" << ReadAll(file);
  }
  // Every command has its man page; the viewer's desktop entry starts the installed viewer.
  for (const auto& entry : fs::directory_iterator(prefix / "bin")) {
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/man/man1" / (entry.path().filename().string() + ".1")))
        << entry.path();
  }
  if (fs::exists(prefix / "bin/LoupeView")) {
    EXPECT_NE(ReadAll(prefix / "share/applications/LoupeView.desktop").find("Exec=\"" + prefix.string() + "/bin/LoupeView\""),
              std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor/scalable/apps/LoupeView.svg"));
  }
  for (const char* program : {"bin/loupe-tail", "bin/LoupeView", "lib/loupe/libKelLoupe.so", "lib/loupe/LoupeLogger"}) {
    if (!fs::exists(prefix / program)) continue;  // the viewer is built only with Qt
    ASSERT_EQ(Run("/usr/bin/readelf", {"-d", (prefix / program).string()}, "readelf"), 0) << Err("readelf");
    EXPECT_NE(Out("readelf").find("[$ORIGIN"), std::string::npos) << program << "\n" << Out("readelf");
    EXPECT_EQ(Out("readelf").find(KEL_BUILD_DIR), std::string::npos) << program << "\n" << Out("readelf");
  }

  {
    // From here on nothing of the build tree is within reach: not on PATH, not in the registry.
    ScopedVariable path("PATH", "/usr/bin:/bin");
    ScopedVariable libraries("LD_LIBRARY_PATH", std::nullopt);
    ScopedVariable packages("PKG_CONFIG_PATH", (prefix / "lib/pkgconfig").string());

    auto source = ChildProcess::Start(prefix / "bin/loupe-source", {"App", "--wait-readers", "1"},
                                      world.Root() / "source", true);
    source.WriteStdin("sev=2 cat=7 code=12 Disk almost full\n");
    ASSERT_EQ(Run(prefix / "bin/loupe-tail", {"--wait-source", "10000", "--count", "1", "App"}, "tail"), 0)
        << Err("tail");
    EXPECT_NE(Out("tail").find("sev=2 cat=7 code=12 loupe-source: Disk almost full"), std::string::npos)
        << Out("tail");

    // The bus starts the installed shared server for the installed loupe-tail.
    auto shared = ChildProcess::Start(prefix / "bin/loupe-source", {"Shared", "--wait-readers", "1"},
                                      world.Root() / "source-shared", true);
    shared.WriteStdin("sev=1 cat=3 code=4 Through the server\n");
    ASSERT_EQ(Run(prefix / "bin/loupe-tail", {"--shared", "--wait-source", "10000", "--count", "1", "Shared"},
                  "tail-shared"),
              0)
        << Err("tail-shared");
    EXPECT_NE(Out("tail-shared").find("Through the server"), std::string::npos) << Out("tail-shared");

    // The bus starts the installed logger for the installed loupe-log.
    ASSERT_EQ(Run(prefix / "bin/loupe-log", {"message", "installed hello"}, "log"), 0) << Err("log");
    // Written just after the call's reply.
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return ReadAll(world.ErrorLog()).find("installed hello") != std::string::npos; }));

    const ReadmeExample example = ExampleOfReadme();
    ASSERT_FALSE(example.source.empty());
    ASSERT_FALSE(example.build.empty());
    const fs::path app = world.Root() / "app";
    fs::create_directories(app);
    std::ofstream(app / "app.cpp") << example.source;
    ASSERT_EQ(Run("/bin/sh", {"-c", "cd '" + app.string() + "' && " + example.build}, "build"), 0)
        << example.build << "\n" << Err("build");
    auto myApp = ChildProcess::Start(app / "app", {}, world.Root() / "app-run");
    ASSERT_EQ(Run(prefix / "bin/loupe-tail", {"--wait-source", "10000", "--count", "3", "MyApp"}, "tail-app"), 0)
        << Err("tail-app") << Err("app-run");
    EXPECT_NE(Out("tail-app").find("code=3 Hello from MyApp"), std::string::npos) << Out("tail-app");
    EXPECT_EQ(myApp.Wait(), 0) << Err("app-run");
  }

  ASSERT_EQ(Run(KEL_CMAKE_COMMAND, {"-P", (prefix / "share/loupe/uninstall.cmake").string()}, "uninstall"), 0)
      << Out("uninstall") << Err("uninstall");
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(prefix)) left.push_back(entry.path().string());
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  // Only the shared folders of every registry remain, empty; the registry and the error log stay.
  EXPECT_TRUE(fs::exists(world.Registry()));
  EXPECT_NE(ReadAll(world.ErrorLog()).find("installed hello"), std::string::npos);
  for (const auto& [key, values] : AllKeys()) {
    EXPECT_TRUE(key == "HKCR\\AppID" || key == "HKCR\\CLSID" || key == "HKCR\\Interface" || key == "HKCR\\TypeLib")
        << key;
    EXPECT_EQ(values, 0u) << key;
  }
  EXPECT_TRUE(fs::is_empty(bus.ServiceDir()) || !fs::exists(bus.ServiceDir()));
}

// A staged install for a package: the files land under DESTDIR, nothing is registered, and the staged
// uninstall script empties the staged prefix again, also after an install over an install.
TEST_F(Install, UnderDestdirStagesWithoutRegistering) {
  const fs::path stage = world.Root() / "stage";
  const fs::path staged = stage / prefix.relative_path();
  {
    ScopedVariable destdir("DESTDIR", stage.string());
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(Run(KEL_CMAKE_COMMAND, {"--install", KEL_BUILD_DIR, "--prefix", prefix.string()}, "install"), 0)
          << Out("install") << Err("install");
    }
  }
  EXPECT_FALSE(fs::exists(prefix));
  EXPECT_TRUE(fs::is_regular_file(staged / "bin/loupe-tail"));
  EXPECT_TRUE(fs::is_regular_file(staged / "lib/pkgconfig/kellogsource.pc"));
  EXPECT_EQ(ClassServers(), std::vector<std::string>{});
  EXPECT_TRUE(!fs::exists(bus.ServiceDir()) || fs::is_empty(bus.ServiceDir()));

  ASSERT_EQ(Run(KEL_CMAKE_COMMAND, {"-P", (staged / "share/loupe/uninstall.cmake").string()}, "uninstall"), 0)
      << Out("uninstall") << Err("uninstall");
  EXPECT_TRUE(fs::is_empty(staged));
}

// A registry that cannot take the registration fails the install with the registry's problem, and the
// uninstall of that half-done install still removes every file.
TEST_F(Install, ThatCannotRegisterFailsClearlyAndUninstallsStill) {
  const fs::path damaged = world.Root() / "damaged.db";
  std::ofstream(damaged) << "not a database, not at all, but long enough to be read as one\n";
  ScopedVariable registry("KEL_REGISTRY", damaged.string());
  EXPECT_NE(Run(KEL_CMAKE_COMMAND, {"--install", KEL_BUILD_DIR, "--prefix", prefix.string()}, "install"), 0);
  EXPECT_NE(Err("install").find("install: registering "), std::string::npos) << Err("install");
  EXPECT_NE(Err("install").find(damaged.string()), std::string::npos) << Err("install");

  EXPECT_NE(Run(KEL_CMAKE_COMMAND, {"-P", (prefix / "share/loupe/uninstall.cmake").string()}, "uninstall"), 0);
  EXPECT_NE(Err("uninstall").find("did not unregister"), std::string::npos) << Err("uninstall");
  EXPECT_TRUE(fs::is_empty(prefix));
}

}  // namespace
}  // namespace kel::install
