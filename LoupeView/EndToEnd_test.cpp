// The viewer as a user starts it: `LoupeView . SOURCE` on a real X server (Xvfb) against a real loupe-source.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/testing/ReadAll.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateWorld.h"

namespace {

namespace fs = std::filesystem;
using kel::testing::ChildProcess;

using kel::testing::ReadAll;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(EndToEnd, TheViewerUnderXvfbShowsTheItemsAndLogsThem) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
  kel::testing::PrivateWorld world;
  kel::testing::RegisterKitComponents({"libKelLoupe.so"});
  for (const char* name : {"config", "state", "runtime"}) fs::create_directories(world.Root() / name);
  chmod((world.Root() / "runtime").c_str(), 0700);
  setenv("XDG_CONFIG_HOME", (world.Root() / "config").c_str(), 1);
  setenv("XDG_STATE_HOME", (world.Root() / "state").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (world.Root() / "runtime").c_str(), 1);

  // Xvfb picks a free display and writes its number to standard output.
  ChildProcess xvfb = ChildProcess::Start("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                                          world.Root() / "xvfb");
  std::string display;
  ASSERT_TRUE(kel::testing::WaitUntil([&] {
    display = ReadAll(world.Root() / "xvfb.out");
    return !display.empty() && display.back() == '\n';
  })) << ReadAll(world.Root() / "xvfb.err");
  display.pop_back();
  setenv("DISPLAY", (":" + display).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  // Under the leak checker: what the X11 platform's D-Bus link keeps until exit is the system's, not ours.
  fs::path suppressions = world.Root() / "lsan.supp";
  std::ofstream(suppressions) << "leak:libdbus-1.so\n";
  setenv("LSAN_OPTIONS", ("suppressions=" + suppressions.string()).c_str(), 1);
  fs::path screenshot = kel::testing::BinDir().parent_path() / "LoupeView-screenshot.png";
  fs::remove(screenshot);
  setenv("LOUPEVIEW_SNAPSHOT", screenshot.c_str(), 1);

  ChildProcess source = ChildProcess::Start(kel::testing::BinDir() / "loupe-source", {"E2E", "--wait-readers", "1"},
                                            world.Root() / "source", true);
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return Count(ReadAll(world.Root() / "source.err"), "serving") == 1; }));
  ChildProcess viewer = ChildProcess::Start(kel::testing::BinDir() / "LoupeView", {".", "E2E"}, world.Root() / "viewer");
  unsetenv("LOUPEVIEW_SNAPSHOT");
  setenv("QT_QPA_PLATFORM", "offscreen", 1);

  source.WriteStdin("sev=2 cat=7 code=12 Disk almost full, 97%\nsev=1 Cache refreshed\nsev=0 Order accepted\n");
  fs::path logFolder = world.Root() / "state" / "LoupeView";
  std::string log;
  ASSERT_TRUE(kel::testing::WaitUntil([&] {
    std::error_code missing;
    for (const auto& entry : fs::directory_iterator(logFolder, missing)) {
      if (entry.path().extension() == ".txt") log = ReadAll(entry.path());
    }
    return log.find("Order accepted") != std::string::npos;
  })) << ReadAll(world.Root() / "viewer.err");

  viewer.Terminate();
  EXPECT_EQ(viewer.Wait(), 0) << "SIGTERM closes the window normally\n" << ReadAll(world.Root() / "viewer.err");
  EXPECT_EQ(Count(log, "\r\n"), 4u) << log;
  EXPECT_TRUE(log.starts_with("Server,Source,Time,Severity,Category,Code,Description,Parameter1,Parameter2\r\n"));
  EXPECT_NE(log.find(",2,7,12,\"Disk almost full, 97%\",,\r\n"), std::string::npos) << log;

  std::string png = ReadAll(screenshot);
  EXPECT_TRUE(png.starts_with("\x89PNG\r\n")) << screenshot;
  std::string rows = ReadAll(screenshot.parent_path() / "LoupeView-screenshot.txt");
  EXPECT_EQ(rows.find("fonts: 0\n"), std::string::npos) << "a font must exist, or rows render as boxes";
  EXPECT_NE(rows.find("Time\tDescription\tFunction\tParameter 1\tParameter 2\n"), std::string::npos) << rows;
  for (const char* item : {"\tDisk almost full, 97%\t", "\tCache refreshed\t", "\tOrder accepted\t"}) {
    EXPECT_NE(rows.find(item), std::string::npos) << item << " in\n" << rows;
  }
  EXPECT_NE(ReadAll(world.Root() / "config" / "LoupeView" / "LoupeView.conf").find("DisplayCnt=750"), std::string::npos);
  EXPECT_EQ(ReadAll(world.Root() / "viewer.err").find("no fonts"), std::string::npos);
}

TEST(EndToEnd, HelpPrintsTheUsageWithoutADisplay) {
  kel::testing::PrivateWorld world;
  // Qt with no display aborts: the usage must come before it is needed.
  std::string platform = getenv("QT_QPA_PLATFORM") ? getenv("QT_QPA_PLATFORM") : "";
  unsetenv("QT_QPA_PLATFORM");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  ChildProcess help = ChildProcess::Start(kel::testing::BinDir() / "LoupeView", {"--help"}, world.Root() / "help");
  if (!platform.empty()) setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
  EXPECT_EQ(help.Wait(), 0) << ReadAll(world.Root() / "help.err");
  EXPECT_TRUE(ReadAll(world.Root() / "help.out").starts_with("Usage: LoupeView [SERVER SOURCE]\n"));
  EXPECT_EQ(ReadAll(world.Root() / "help.err"), "");
}

}  // namespace
