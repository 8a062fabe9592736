/*
 * Exercises the file calls of the layer against real files in a private folder and checks both the
 * results and the last error they leave. Each test gets a fresh fixture, builds its paths with
 * Path and opens handles through Create or OpenRead. The last error has to be read directly after
 * the call under test, since a later layer call may replace it.
 */
#include "platform/win/File.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/testing/PrivateWorld.h"
#include "platform/win/LastError.h"
#include "platform/win/Text.h"
#include "platform/win/WinError.h"

namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  std::u16string Path(const std::string& name) const { return kel::ToUtf16((world_.Root() / name).string()); }
  HANDLE Create(const std::u16string& path, DWORD disposition = CREATE_ALWAYS,
                DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       disposition, flags, nullptr);
  }
  // Asks for an existing file and read access alone, so it serves both to read data back and to
  // probe for names that must fail.
  HANDLE OpenRead(const std::u16string& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  kel::testing::PrivateWorld world_;
};

TEST_F(FileTest, CreateAlwaysTruncatesAndBlocksReadBack) {
  std::u16string path = Path("host_App_0");
  HANDLE h = Create(path);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  std::string block(1024, '\0');
  block.replace(0, 5, "first");
  DWORD written = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WriteFile(h, block.data(), 1024, &written, nullptr));
    EXPECT_EQ(written, 1024u);
  }
  // Starts at a value the call must replace: three blocks of 1024 bytes make 3072, which leaves 0
  // for the high half.
  DWORD high = 99;
  EXPECT_EQ(GetFileSize(h, &high), 3072u);
  EXPECT_EQ(high, 0u);
  CloseHandle(h);

  h = Create(path);  // an existing file is overwritten
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(GetFileSize(h, nullptr), 0u);
  ASSERT_TRUE(WriteFile(h, "second", 6, &written, nullptr));
  CloseHandle(h);

  h = OpenRead(path);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buffer[1024];
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "second");
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));  // the end: success with nothing
  EXPECT_EQ(read, 0u);
  // The handle is open but lacks write access. The expected error is access denied, not the
  // invalid handle that ErrorFromErrno makes of EBADF, which is what write(2) reports for a
  // read-only descriptor.
  EXPECT_FALSE(WriteFile(h, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);

  struct stat st{};
  ASSERT_EQ(stat(kel::ToUtf8(path).c_str(), &st), 0);
  // The umask can be read only by setting it, so it is put back at once. With a umask of 022 the
  // expected mode stays 0640, with 077 it becomes 0600.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
}

TEST_F(FileTest, DispositionsReportTheOriginalErrors) {
  std::u16string missing = Path("missing");
  EXPECT_EQ(OpenRead(missing), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // POSIX reports ENOENT for a missing file and for a missing folder alike; these checks hold the
  // layer to telling the two apart.
  EXPECT_EQ(OpenRead(Path("no/such/folder/file")), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Create(Path("no/such/folder/file")), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(OpenRead(kel::ToUtf16(world_.Root().string())), INVALID_HANDLE_VALUE);  // a folder is no file
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  std::u16string path = Path("new");
  HANDLE h = Create(path, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(Create(path, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // The call succeeds and still leaves an error code behind: that is how a caller learns whether
  // OPEN_ALWAYS found the file or made it.
  h = Create(path, OPEN_ALWAYS);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  h = Create(Path("fresh"), OPEN_ALWAYS);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(h);

  ASSERT_TRUE(DeleteFileW(path.c_str()));
  EXPECT_FALSE(DeleteFileW(path.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenRead(path), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A write past the process's file size limit (ulimit -f) fails with an error that says so, not with the
// catch-all of a failing device.
TEST_F(FileTest, AWritePastTheFileSizeLimitIsFileTooLarge) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The soft limit cannot be set above the hard one, so the test needs a hard limit of at least
  // 4096 bytes.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 4096) GTEST_SKIP() << "the hard limit is below one page";
  struct sigaction ignore{}, before{};
  // By default SIGXFSZ ends the process; when it is ignored, the write returns EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &before), 0);
  rlimit low = saved;
  low.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  HANDLE h = Create(Path("big"), CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  std::string block(4096, 'x');
  DWORD written = 0;
  // The first block fills the file exactly to the limit of 4096 bytes, so the second has no room
  // for even one byte. Results are only collected here, because a failed ASSERT would return with
  // the lowered limit and the ignored signal still in force.
  BOOL first = h != INVALID_HANDLE_VALUE && WriteFile(h, block.data(), 4096, &written, nullptr);
  BOOL second = h != INVALID_HANDLE_VALUE && WriteFile(h, block.data(), 4096, &written, nullptr);
  DWORD error = GetLastError();
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &before, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(error, ERROR_FILE_TOO_LARGE);
}

TEST_F(FileTest, GetFileTimeReadsTheModificationTime) {
  std::u16string path = Path("timed");
  HANDLE h = Create(path);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // 2001-02-03 04:05:06.7 UTC, set on the file itself.
  timespec times[2] = {{981173106, 700000000}, {981173106, 700000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, kel::ToUtf8(path).c_str(), times, 0), 0);
  FILETIME written{}, accessed{};
  // The creation time is left out because it is the status-change time, which utimensat cannot set
  // to a chosen value.
  ASSERT_TRUE(GetFileTime(h, nullptr, &accessed, &written));
  // Adds the seconds between 1601 and 1970 and scales to units of 100 ns; the 0.7 s fraction is
  // 7000000 of them.
  constexpr ULONGLONG kExpected = (981173106ULL + 11644473600ULL) * 10000000ULL + 7000000ULL;
  EXPECT_EQ(kel::win::ToTicks(written), kExpected);
  EXPECT_EQ(kel::win::ToTicks(accessed), kExpected);
  SYSTEMTIME st{};
  ASSERT_TRUE(FileTimeToSystemTime(&written, &st));
  EXPECT_EQ(st.wYear, 2001);
  EXPECT_EQ(st.wMonth, 2);
  EXPECT_EQ(st.wHour, 4);
  EXPECT_EQ(st.wMilliseconds, 700);
  CloseHandle(h);
  FILETIME t{};
  // Uses the handle after CloseHandle on purpose: a stale value has to be recognised as such.
  EXPECT_FALSE(GetFileTime(h, nullptr, nullptr, &t));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileTest, FilePointerMovesReadsAndWrites) {
  HANDLE h = Create(Path("seek"));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
  char c[3] = {};
  ASSERT_TRUE(ReadFile(h, c, 2, &n, nullptr));
  EXPECT_EQ(std::string(c, n), "45");
  // Three back from the end of ten bytes is 7, and one forward from there is 8.
  EXPECT_EQ(SetFilePointer(h, -3, nullptr, FILE_END), 7u);
  EXPECT_EQ(SetFilePointer(h, 1, nullptr, FILE_CURRENT), 8u);
  LONG high = 1;  // 4 GiB + 2: a sparse position beyond 32 bits
  // The return value carries just the low half, so position 4294967298 comes back as 2 with 1 in
  // high. Nothing is written there, so the file does not grow.
  EXPECT_EQ(SetFilePointer(h, 2, &high, FILE_BEGIN), 2u);
  EXPECT_EQ(high, 1);
  EXPECT_EQ(SetFilePointer(h, -100, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The pointer only has to be non-null to be refused; it does not point to a real OVERLAPPED.
  EXPECT_FALSE(ReadFile(h, c, 2, &n, reinterpret_cast<LPOVERLAPPED>(c)));  // no overlapped I/O
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
}

}  // namespace
