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

// Counts matches that do not overlap, since the search resumes behind each hit. The text searched
// for must not be empty: an empty one matches at the same place again and the loop would not end.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A private X server (Xvfb) and the folders the viewer keeps its settings and logs in, inside a private world.
class UnderXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
    kel::testing::RegisterKitComponents({"libKelLoupe.so"});
    for (const char* name : {"config", "state", "runtime"}) fs::create_directories(world_.Root() / name);
    chmod((world_.Root() / "runtime").c_str(), 0700);
    setenv("XDG_CONFIG_HOME", (world_.Root() / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (world_.Root() / "state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (world_.Root() / "runtime").c_str(), 1);
    // The file dialogs start in the home folder: the world's, so nothing of the user's is offered or touched.
    setenv("HOME", world_.Root().c_str(), 1);
    // Qt's X11 platform looks up the accessibility bus and the menu registrar on the session bus: the viewer
    // needs neither, and finds no bus at all rather than the user's.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (world_.Root() / "no-bus").string()).c_str(), 1);

    // Xvfb picks a free display and writes its number to standard output.
    xvfb_ = ChildProcess::Start("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                                world_.Root() / "xvfb");
    std::string display;
    ASSERT_TRUE(kel::testing::WaitUntil([&] {
      display = ReadAll(world_.Root() / "xvfb.out");
      return !display.empty() && display.back() == '\n';
    })) << ReadAll(world_.Root() / "xvfb.err");
    display.pop_back();
    setenv("DISPLAY", (":" + display).c_str(), 1);
    // Under the leak checker: what the X11 platform's D-Bus link keeps until exit is the system's, not ours.
    // Without the accessibility bridge there is less of it: its D-Bus thread may still be starting at exit.
    setenv("QT_ACCESSIBILITY", "0", 1);
    fs::path suppressions = world_.Root() / "lsan.supp";
    std::ofstream(suppressions) << "leak:libdbus-1.so\nleak:libQt6DBus.so\n";
    setenv("LSAN_OPTIONS", ("suppressions=" + suppressions.string()).c_str(), 1);
  }

  void StartSource() {
    source_ = ChildProcess::Start(kel::testing::BinDir() / "loupe-source", {"E2E", "--wait-readers", "1"},
                                  world_.Root() / "source", true);
    ASSERT_TRUE(kel::testing::WaitUntil([&] { return Count(ReadAll(world_.Root() / "source.err"), "serving") == 1; }));
  }
  // `LoupeView . E2E` on the X server, saving its picture and rows at close.
  void StartViewer(const fs::path& snapshot) {
    fs::remove(snapshot);
    setenv("LOUPEVIEW_SNAPSHOT", snapshot.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    viewer_ = ChildProcess::Start(kel::testing::BinDir() / "LoupeView", {".", "E2E"}, world_.Root() / "viewer");
    unsetenv("LOUPEVIEW_SNAPSHOT");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  // The viewer's CSV log once it holds what.
  std::string LogHolding(const std::string& what) {
    fs::path logFolder = world_.Root() / "state" / "LoupeView";
    std::string log;
    kel::testing::WaitUntil([&] {
      std::error_code missing;
      for (const auto& entry : fs::directory_iterator(logFolder, missing)) {
        if (entry.path().extension() == ".txt") log = ReadAll(entry.path());
      }
      return log.find(what) != std::string::npos;
    });
    return log;
  }
  // xdotool on the viewer's window of that title, once it shows (waiting at most so long: 0 looks once): the
  // arguments after the window's focus. Its exit code, -1 when the window did not show in time.
  int Xdotool(std::vector<std::string> args, const std::string& window = "Real-time Message Viewer",
              std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::vector<std::string> all{"search"};
    if (wait.count() > 0) all.push_back("--sync");
    for (const char* arg : {"--name", window.c_str(), "windowfocus", "--sync"}) all.push_back(arg);
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess tool = ChildProcess::Start("/usr/bin/xdotool", all, world_.Root() / "xdotool");
    return tool.Wait(wait + std::chrono::seconds(2));
  }

  kel::testing::PrivateWorld world_;
  ChildProcess xvfb_;
  ChildProcess source_;
  ChildProcess viewer_;
};

TEST_F(UnderXvfb, TheViewerShowsTheItemsAndLogsThem) {
  fs::path screenshot = world_.Root() / "LoupeView-screenshot.png";
  StartSource();
  StartViewer(screenshot);
  source_.WriteStdin("sev=2 cat=7 code=12 Disk almost full, 97%\nsev=1 Cache refreshed\nsev=0 Order accepted\n");
  std::string log = LogHolding("Order accepted");
  ASSERT_NE(log.find("Order accepted"), std::string::npos) << ReadAll(world_.Root() / "viewer.err");

  viewer_.Terminate();
  EXPECT_EQ(viewer_.Wait(), 0) << "SIGTERM closes the window normally\n" << ReadAll(world_.Root() / "viewer.err");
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
  EXPECT_NE(ReadAll(world_.Root() / "config" / "LoupeView" / "LoupeView.conf").find("DisplayCnt=750"), std::string::npos);
  EXPECT_EQ(ReadAll(world_.Root() / "viewer.err").find("no fonts"), std::string::npos);
}

TEST_F(UnderXvfb, FindReconnectAndExportDrivenFromTheKeyboard) {
  if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/install-deps installs it)";
  fs::path snapshot = world_.Root() / "LoupeView-find.png";
  StartSource();
  StartViewer(snapshot);
  source_.WriteStdin("sev=2 Disk almost full\nsev=1 Cache refreshed\nsev=0 Order accepted\n");
  ASSERT_NE(LogHolding("Order accepted").find("Order accepted"), std::string::npos) << ReadAll(world_.Root() / "viewer.err");

  // Find: Ctrl+F, the text, Enter.
  ASSERT_EQ(Xdotool({"key", "--delay", "50", "ctrl+f", "type", "--delay", "20", "cache"}), 0) << ReadAll(world_.Root() / "xdotool.err");
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);

  // Reconnect: the source goes and comes back; what it publishes then reaches the same log.
  source_.Terminate();
  source_.Wait();
  StartSource();
  std::string log;
  ASSERT_TRUE(kel::testing::WaitUntil([&] {
    source_.WriteStdin("Back again\n");
    log = LogHolding("Back again");
    return log.find("Back again") != std::string::npos;
  }, std::chrono::seconds(20))) << ReadAll(world_.Root() / "viewer.err");
  EXPECT_NE(log.find("Order accepted"), std::string::npos) << "one log across the gap";

  // Export: Ctrl+Shift+E, the file's name in the dialog, Enter.
  fs::path exported = world_.Root() / "exported.csv";
  // A name of its own in the folder the dialog opens in: no completion of a longer path takes the Enter. Keys
  // reach the window Qt holds active, which follows the X focus only some time after it moved: until the file
  // is there, the dialog is asked for again while it is not open, and the name typed again over what its box
  // holds while it is.
  const std::string dialog = "Export Shown Rows";
  bool written = false;
  for (int attempt = 0; attempt < 20 && !written; ++attempt) {
    if (Xdotool({}, dialog, std::chrono::milliseconds(0)) != 0) {
      Xdotool({"key", "ctrl+shift+e"});
      Xdotool({}, dialog, std::chrono::seconds(2));
      continue;
    }
    Xdotool({"key", "ctrl+a", "type", "--delay", "10", exported.filename().string()}, dialog);
    Xdotool({"key", "Return"}, dialog);
    written = kel::testing::WaitUntil([&] { return ReadAll(exported).find("Back again") != std::string::npos; },
                                      std::chrono::seconds(2));
  }
  ASSERT_TRUE(written) << ReadAll(world_.Root() / "viewer.err") << ReadAll(world_.Root() / "xdotool.err");
  std::string csv = ReadAll(exported);
  EXPECT_TRUE(csv.starts_with("Time,Description,Function,Parameter 1,Parameter 2\n")) << csv;
  EXPECT_NE(csv.find(",Cache refreshed,"), std::string::npos) << csv;

  viewer_.Terminate();
  EXPECT_EQ(viewer_.Wait(), 0) << ReadAll(world_.Root() / "viewer.err");
  std::string rows = ReadAll(snapshot.parent_path() / "LoupeView-find.txt");
  EXPECT_NE(rows.find("\ncurrent: "), std::string::npos) << rows;
  EXPECT_NE(rows.find("\tCache refreshed\t"), std::string::npos) << rows;
  std::size_t current = rows.find("\ncurrent: ");
  EXPECT_NE(rows.substr(current, rows.find('\n', current + 1) - current).find("Cache refreshed"), std::string::npos)
      << "Find selected the row, and the items after it left it selected\n" << rows;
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
