/*
 * Checks the mapping from pipe paths to socket files through ResolvePipePath, and the directory
 * rules through CheckPipeDirectory and PipeDirectory. Each test holds a PrivateWorld whose pipe
 * directory is the one the code under test must choose. The cases cover exact file names,
 * hostile-looking names, long names, malformed paths, directory ownership and modes, and the
 * environment variables, which are process-wide and so are put back afterwards.
 */
#include "platform/win/PipeName.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "platform/testing/PrivateWorld.h"
#include "platform/win/Text.h"
#include "platform/win/WinError.h"

namespace {

namespace fs = std::filesystem;

std::string HostName() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

TEST(PipeName, MapsLocalServersToOneFileInThePipeDirectory) {
  kel::testing::PrivateWorld world;
  // Upper-cased so that the host name case also tests matching without regard to case.
  std::u16string host = kel::UpperAsciiLetters(kel::ToUtf16(HostName()));
  // The accented name folds to two U+00E9 letters around a t, and each is the UTF-8 bytes C3 A9.
  // Space and '%' are bytes 20 and 25, hence the last expected name.
  struct { std::u16string path; std::string file; } cases[] = {
      {u"\\\\.\\pipe\\KelLoupe_App", "kelloupe_app"},
      {u"\\\\LOCALHOST\\PIPE\\kelloupe_APP", "kelloupe_app"},
      {u"\\\\" + host + u"\\pipe\\x", "x"},
      {u"//./pipe/KelDemo", "keldemo"},
      {u"\\\\.\\pipe\\a.b-c_d", "a.b-c_d"},
      {u"\\\\.\\pipe\\\u00C9t\u00E9", "%C3%A9t%C3%A9"},  // folded first, then escaped
      {u"\\\\.\\pipe\\x y%", "x%20y%25"},
  };
  for (const auto& c : cases) {
    std::string socket;
    ASSERT_EQ(kel::win::ResolvePipePath(c.path, true, &socket), ERROR_SUCCESS) << kel::ToUtf8(c.path);
    EXPECT_EQ(socket, world.PipeDir().string() + "/" + c.file);
  }
}

TEST(PipeName, NoNameReachesOutsideTheDirectory) {
  kel::testing::PrivateWorld world;
  // Covers dots, both separators, text that already looks escaped, control characters and two
  // names long enough to be hashed. The 150 slashes alone escape to 450 bytes.
  const std::u16string names[] = {u"..", u".", u"../../etc/passwd", u"a/../../b", u"\\..\\..\\x", u".hidden",
                                  u"%2E%2E", std::u16string(300, u'x'), std::u16string(150, u'/') + u"..",
                                  u"\u0001\u007F\uFFFF"};
  // Collects the file names to prove they are distinct: ".." gives "%2E." while the literal
  // "%2E%2E" gives "%252e%252e".
  std::set<std::string> seen;
  for (const auto& name : names) {
    std::string socket;
    ASSERT_EQ(kel::win::ResolvePipePath(u"\\\\.\\pipe\\" + name, true, &socket), ERROR_SUCCESS)
        << kel::ToUtf8(name);
    // Strictly less, because the address also holds a terminating zero.
    EXPECT_LT(socket.size(), sizeof(sockaddr_un{}.sun_path));
    fs::path p(socket);
    EXPECT_EQ(p.parent_path(), world.PipeDir()) << socket;
    std::string file = p.filename().string();
    EXPECT_EQ(file.find('/'), std::string::npos);
    EXPECT_NE(file[0], '.') << socket;
    EXPECT_TRUE(seen.insert(file).second) << "two names share " << file;
  }
}

TEST(PipeName, LongNamesAreHashedAndStillFoldCase) {
  kel::testing::PrivateWorld world;
  std::u16string a(200, u'a'), b = a;
  // The difference sits at character 200, far past the prefix of at most 48, so only the hash can
  // tell the two files apart.
  b.back() = u'b';
  std::u16string upper(200, u'A');
  std::string sa, sb, su;
  ASSERT_EQ(kel::win::ResolvePipePath(u"\\\\.\\pipe\\" + a, true, &sa), ERROR_SUCCESS);
  ASSERT_EQ(kel::win::ResolvePipePath(u"\\\\.\\pipe\\" + b, true, &sb), ERROR_SUCCESS);
  ASSERT_EQ(kel::win::ResolvePipePath(u"\\\\.\\pipe\\" + upper, true, &su), ERROR_SUCCESS);
  EXPECT_NE(sa, sb);
  EXPECT_EQ(sa, su);
  EXPECT_NE(sa.find('~'), std::string::npos);
  // An escape is never cut in half by the prefix.
  std::string se;
  // A hundred spaces escape to 300 characters of "%20", too long for a socket path, so the cut
  // falls somewhere in the repeated escapes.
  ASSERT_EQ(kel::win::ResolvePipePath(u"\\\\.\\pipe\\" + std::u16string(100, u' '), true, &se), ERROR_SUCCESS);
  std::string prefix = fs::path(se).filename().string();
  prefix = prefix.substr(0, prefix.find('~'));
  // The prefix holds nothing but three-character escapes, so any remainder would mean one was
  // split.
  EXPECT_EQ(prefix.size() % 3, 0u) << prefix;
}

TEST(PipeName, RejectsWrongFormsAndOtherComputers) {
  kel::testing::PrivateWorld world;
  // The case with a zero character passes a length of 11: nine characters up to the last
  // separator, then the letter and the zero. Without the length, the string would end before the
  // zero. "pipex" has the right length but no separator after "pipe", and three leading separators
  // mean an empty server.
  struct { std::u16string path; DWORD error; } cases[] = {
      {u"\\\\otherhost\\pipe\\x", ERROR_BAD_NETPATH},
      {u"\\\\10.1.2.3\\pipe\\x", ERROR_BAD_NETPATH},
      {u"\\\\.\\pipe\\", ERROR_INVALID_NAME},
      {std::u16string(u"\\\\.\\pipe\\a\0b", 11), ERROR_INVALID_NAME},
      {u"\\\\.\\notpipe\\x", ERROR_BAD_PATHNAME},
      {u"\\\\.\\pipex", ERROR_BAD_PATHNAME},
      {u"\\\\.", ERROR_BAD_PATHNAME},
      {u"\\\\\\pipe\\x", ERROR_BAD_PATHNAME},
      {u"\\.\\pipe\\x", ERROR_BAD_PATHNAME},
      {u"C:\\pipe\\x", ERROR_BAD_PATHNAME},
  };
  for (const auto& c : cases) {
    std::string socket;
    EXPECT_EQ(kel::win::ResolvePipePath(c.path, true, &socket), c.error) << kel::ToUtf8(c.path);
  }
}

TEST(PipeName, DirectoryIsPrivateOrRefused) {
  kel::testing::PrivateWorld world;
  std::string dir = world.PipeDir().string();
  std::string socket;
  // Must run before the call that creates the directory.
  EXPECT_EQ(kel::win::ResolvePipePath(u"\\\\.\\pipe\\x", false, &socket), ERROR_FILE_NOT_FOUND);  // not made
  ASSERT_EQ(kel::win::ResolvePipePath(u"\\\\.\\pipe\\x", true, &socket), ERROR_SUCCESS);
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Group access only, access for others only, then both. Passing create as true shows that an
  // existing open directory is refused, not repaired.
  for (mode_t mode : {0750, 0705, 0777}) {
    chmod(dir.c_str(), mode);
    EXPECT_EQ(kel::win::ResolvePipePath(u"\\\\.\\pipe\\x", true, &socket), ERROR_ACCESS_DENIED) << mode;
    EXPECT_EQ(kel::win::CheckPipeDirectory(dir, false), ERROR_ACCESS_DENIED);
  }
  chmod(dir.c_str(), 0700);
  EXPECT_EQ(kel::win::CheckPipeDirectory(dir, false), ERROR_SUCCESS);

  // A link in the place of the directory that someone else planted is refused even if it leads to ours.
  std::string link = (world.Root() / "linked").string();
  ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
  // A link owned by the current user is accepted, and its target is judged instead.
  EXPECT_EQ(kel::win::CheckPipeDirectory(link, false), ERROR_SUCCESS);
  // Giving a file to another user needs root, so ordinary runs skip these checks.
  if (geteuid() == 0) {
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    EXPECT_EQ(kel::win::CheckPipeDirectory(link, false), ERROR_ACCESS_DENIED);
    // The link was refused for its own owner; here the directory itself changes hands, and is then
    // given back.
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(kel::win::CheckPipeDirectory(dir, false), ERROR_ACCESS_DENIED);
    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
  }

  std::string file = (world.Root() / "plain").string();
  fclose(fopen(file.c_str(), "w"));
  // Even with create set, a plain file in the way is not replaced.
  EXPECT_EQ(kel::win::CheckPipeDirectory(file, true), ERROR_ACCESS_DENIED);
}

TEST(PipeName, DirectoryFollowsTheEnvironment) {
  kel::testing::PrivateWorld world;
  EXPECT_EQ(kel::win::PipeDirectory(), world.PipeDir().string());
  // Copied into a string, because changing the environment can invalidate the pointer getenv
  // returned.
  std::string saved = getenv("KEL_PIPE_DIR");
  unsetenv("KEL_PIPE_DIR");
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  std::string savedXdg = xdg ? xdg : "";
  // Only the text is compared, so this directory need not exist.
  setenv("XDG_RUNTIME_DIR", "/run/user/77", 1);
  EXPECT_EQ(kel::win::PipeDirectory(), "/run/user/77/kel-pipes");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(kel::win::PipeDirectory(), "/tmp/kel-pipes-" + std::to_string(geteuid()));
  // Restored only if it was set before; otherwise it stays unset, as it was found.
  if (xdg) setenv("XDG_RUNTIME_DIR", savedXdg.c_str(), 1);
  setenv("KEL_PIPE_DIR", saved.c_str(), 1);
}

}  // namespace
