/*
 * Maps Win32 file calls onto POSIX descriptors. CreateFileW sends pipe names to OpenPipeClient and
 * opens other names with open(2), wrapping the descriptor in a FileObject that enters the handle
 * table. ReadFile and WriteFile look handles up as IoObject, so they serve other kinds of object
 * derived from it too, while the size, time, position and flush calls accept a FileObject only.
 * Failures set the thread's last error, mostly by translating errno.
 */
#include "platform/win/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/win/Handle.h"
#include "platform/win/internal/IoObject.h"
#include "platform/win/LastError.h"
#include "platform/win/NamedPipe.h"
#include "platform/win/PipeName.h"
#include "platform/win/Time.h"
#include "platform/win/Text.h"
#include "platform/win/WinError.h"

namespace kel::win {
namespace {

constexpr mode_t kCreatedFileMode = 0640;

// Owns the descriptor and closes it when the last reference goes. A call in progress holds a
// reference, so CloseHandle in another thread cannot close the descriptor under it.
class FileObject final : public IoObject {
 public:
  FileObject(int fd, DWORD access) : fd_(fd), access_(access) {}
  ~FileObject() override { ::close(fd_); }

  BOOL Read(void* buffer, DWORD size, DWORD* done) override {
    *done = 0;
    // access_ is checked here and not left to the open mode: a file opened with access 0 gets
    // O_RDONLY, yet must refuse reads.
    if (!(access_ & GENERIC_READ)) return Fail(ERROR_ACCESS_DENIED);
    auto* p = static_cast<char*>(buffer);
    // Repeats until size bytes are in or the file ends. If a later read fails, *done still holds
    // the bytes already read, and ReadFile passes that count on.
    while (*done < size) {
      ssize_t n = ::read(fd_, p + *done, size - *done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return FailWithErrno(errno);
      if (n == 0) break;
      *done += static_cast<DWORD>(n);
    }
    return TRUE;
  }

  BOOL Write(const void* data, DWORD size, DWORD* done) override {
    *done = 0;
    if (!(access_ & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
    auto* p = static_cast<const char*>(data);
    // One write(2) for the whole block; only a short write (full disk, signal) needs another.
    while (*done < size) {
      ssize_t n = ::write(fd_, p + *done, size - *done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return FailWithErrno(errno);
      *done += static_cast<DWORD>(n);
    }
    return TRUE;
  }

  int Descriptor() const override { return fd_; }

 private:
  int fd_;
  DWORD access_;
};

Ref<FileObject> LookupFile(HANDLE h) { return LookupHandleAs<FileObject>(h); }

FILETIME ToFileTime(const timespec& t) {
  // 100 ns ticks since 1601-01-01; 11644473600 s lie between 1601 and 1970.
  constexpr long long kEpochDifference = 11644473600LL;
  // One second is 10,000,000 ticks, so half a second after the start of 1970 gives
  // 116444736000000000 + 5000000. Times before 1601 come out negative and are clamped to 0, as the
  // result is unsigned.
  long long ticks = (static_cast<long long>(t.tv_sec) + kEpochDifference) * 10000000LL + t.tv_nsec / 100;
  if (ticks < 0) ticks = 0;
  return FromTicks(static_cast<ULONGLONG>(ticks));
}

// Tells a missing folder from a missing file, since open and unlink report ENOENT for both.
// "a/b/c" checks "a/b", "/x" checks "/", and a name without a slash lies in the current directory,
// which counts as present.
bool ParentExists(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return true;
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st{};
  return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace
}  // namespace kel::win

using kel::win::Fail;
using kel::win::FailWithErrno;

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
  if (!name || !*name) {
    SetLastError(!name ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Folded into the two plain bits, because the open flags and FileObject test only those.
  if (access & GENERIC_ALL) access |= GENERIC_READ | GENERIC_WRITE;
  std::u16string_view text(name);
  if (kel::win::LooksLikePipePath(text)) {
    if (creationDisposition != OPEN_EXISTING) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    return kel::win::OpenPipeClient(text, access);
  }

  int flags = O_CLOEXEC;
  bool read = access & GENERIC_READ, write = access & GENERIC_WRITE;
  flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  switch (creationDisposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING:
      if (!write) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      flags |= O_TRUNC;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  if (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;

  std::string path = kel::ToUtf8(text);
  bool existed = false;
  // open does not tell whether it created the file, so its presence is noted first; the other
  // dispositions leave existed false and end with ERROR_SUCCESS.
  if (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS) {
    struct stat st{};
    existed = ::stat(path.c_str(), &st) == 0;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, kel::win::kCreatedFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved first, because the stat in ParentExists can overwrite errno.
    int err = errno;
    if (err == ENOENT && !kel::win::ParentExists(path)) SetLastError(ERROR_PATH_NOT_FOUND);
    else if (err == EISDIR) SetLastError(ERROR_ACCESS_DENIED);
    else FailWithErrno(err);
    return INVALID_HANDLE_VALUE;
  }
  // Opening a directory read-only succeeds in POSIX; as a file it is refused.
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if ((flags & (O_CREAT | O_TRUNC)) && kel::win::ClockReplacedForTesting()) {
    // Under a test clock a file made or emptied now carries that clock's time, as it would on a real one.
    ULONGLONG ticks = kel::win::ToTicks(kel::win::CurrentFileTime()) - 116'444'736'000'000'000ull;  // FILETIME of 1970-01-01
    // Whole seconds and the rest: 15,000,001 ticks become 1 s and 5,000,001 * 100 = 500,000,100
    // ns.
    timespec stamp{static_cast<time_t>(ticks / 10'000'000), static_cast<long>(ticks % 10'000'000) * 100};
    timespec times[2] = {stamp, stamp};
    ::futimens(fd, times);
  }
  // From here the FileObject owns fd; when the table is full, dropping the object closes it, and
  // InsertHandle has set the error.
  HANDLE h = kel::win::InsertHandle(kel::win::MakeRef<kel::win::FileObject>(fd, access));
  if (!h) return INVALID_HANDLE_VALUE;
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

// The count is cleared before any check, so a refused call reports 0 bytes, and it is stored even
// when Read fails, so partial progress shows.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  DWORD done = 0;
  if (bytesRead) *bytesRead = 0;
  if (overlapped || (!buffer && size > 0)) return Fail(ERROR_INVALID_PARAMETER);
  auto o = kel::win::LookupHandleAs<kel::win::IoObject>(file);
  if (!o) return FALSE;
  BOOL ok = o->Read(buffer, size, &done);
  if (bytesRead) *bytesRead = done;
  return ok;
}

BOOL WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
  DWORD done = 0;
  if (bytesWritten) *bytesWritten = 0;
  if (overlapped || (!data && size > 0)) return Fail(ERROR_INVALID_PARAMETER);
  auto o = kel::win::LookupHandleAs<kel::win::IoObject>(file);
  if (!o) return FALSE;
  BOOL ok = o->Write(data, size, &done);
  if (bytesWritten) *bytesWritten = done;
  return ok;
}

BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) {
  auto f = kel::win::LookupFile(file);
  if (!f) return FALSE;
  struct stat st{};
  if (::fstat(f->Descriptor(), &st) != 0) return FailWithErrno(errno);
  if (creation) *creation = kel::win::ToFileTime(st.st_ctim);
  if (lastAccess) *lastAccess = kel::win::ToFileTime(st.st_atim);
  if (lastWrite) *lastWrite = kel::win::ToFileTime(st.st_mtim);
  return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
  auto f = kel::win::LookupFile(file);
  if (!f) return INVALID_FILE_SIZE;
  struct stat st{};
  if (::fstat(f->Descriptor(), &st) != 0) {
    FailWithErrno(errno);
    return INVALID_FILE_SIZE;
  }
  // A 5 GiB file (5368709120 bytes) yields high part 1 and low part 1073741824.
  auto size = static_cast<ULONGLONG>(st.st_size);
  if (sizeHigh) *sizeHigh = static_cast<DWORD>(size >> 32);
  // Cleared on success so that a size whose low part equals INVALID_FILE_SIZE can be told from a
  // failure.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod) {
  auto f = kel::win::LookupFile(file);
  if (!f) return INVALID_SET_FILE_POINTER;
  int whence = moveMethod == FILE_BEGIN ? SEEK_SET : moveMethod == FILE_CURRENT ? SEEK_CUR
             : moveMethod == FILE_END ? SEEK_END : -1;
  if (whence < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // Without the high part the distance is a signed 32-bit value; with it, the two form one 64-bit value.
  long long move = distanceHigh
                       ? static_cast<long long>((static_cast<ULONGLONG>(static_cast<DWORD>(*distanceHigh)) << 32) |
                                                static_cast<DWORD>(distance))
                       : distance;
  // For distance 2 with a high part of 1, move is 4294967298; for distance -3 without one it stays
  // -3. Seeking before the start fails with EINVAL.
  off_t at = ::lseek(f->Descriptor(), static_cast<off_t>(move), whence);
  if (at < 0) {
    SetLastError(errno == EINVAL ? ERROR_INVALID_PARAMETER : kel::win::ErrorFromErrno(errno));
    return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh) *distanceHigh = static_cast<LONG>(static_cast<ULONGLONG>(at) >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(at);
}

BOOL FlushFileBuffers(HANDLE file) {
  auto f = kel::win::LookupFile(file);
  if (!f) return FALSE;
  if (::fsync(f->Descriptor()) != 0) return FailWithErrno(errno);
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR name) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  std::string path = kel::ToUtf8(name);
  struct stat st{};
  // On Linux unlink reports EISDIR for a directory, which ErrorFromErrno would turn into
  // ERROR_GEN_FAILURE. lstat does not follow links, so a symbolic link to a folder is itself
  // deleted.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT && !kel::win::ParentExists(path)) return Fail(ERROR_PATH_NOT_FOUND);
    return FailWithErrno(errno);
  }
  return TRUE;
}
