#pragma once
// Files and the generic handle I/O the kit uses: CreateFileW (files and pipe clients), ReadFile, WriteFile,
// GetFileTime, GetFileSize, SetFilePointer, FlushFileBuffers, DeleteFileW.
// File names are POSIX paths ('/' separates; a backslash is an ordinary character), converted to UTF-8.
#include "platform/win/Handle.h"  // CloseHandle
#include "platform/win/Time.h"
#include "platform/win/WinTypes.h"

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;

inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;

// A name of the form \\SERVER\pipe\NAME opens a pipe client (see NamedPipe.h; OPEN_EXISTING only, never
// waits). Anything else is a file:
// - access GENERIC_READ and/or GENERIC_WRITE (GENERIC_ALL = both); sharing is accepted and not enforced;
// - CREATE_NEW (ERROR_FILE_EXISTS if present), CREATE_ALWAYS (truncates an existing file), OPEN_EXISTING
//   (ERROR_FILE_NOT_FOUND, or ERROR_PATH_NOT_FOUND when the folder is missing), OPEN_ALWAYS,
//   TRUNCATE_EXISTING; CREATE_ALWAYS and OPEN_ALWAYS on an existing file succeed with ERROR_ALREADY_EXISTS
//   as the last error, otherwise success leaves ERROR_SUCCESS;
// - a file it creates gets mode 0640 (less the umask): the kit's recordings are not for every user;
// - FILE_FLAG_NO_BUFFERING means what it means here anyway: each WriteFile is one write(2) of the caller's
//   bytes, with no buffering in user space (O_DIRECT is not used: it needs aligned buffers and fails on
//   tmpfs). FILE_FLAG_WRITE_THROUGH adds O_DSYNC. Other attributes and flags are accepted and ignored.
// Fails with INVALID_HANDLE_VALUE and the last error set.
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Synchronous only: overlapped must be null (ERROR_INVALID_PARAMETER otherwise). On a file ReadFile reads
// up to size bytes and succeeds with 0 at the end; on a pipe it returns one message (see NamedPipe.h).
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD bytesWritten, LPOVERLAPPED overlapped);

// lastWrite is the modification time, lastAccess the access time; creation is the status-change time, the
// nearest this system keeps. Any pointer may be null.
BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite);
// The low 32 bits of the size; the high ones in *sizeHigh when given. INVALID_FILE_SIZE with the last error
// set on failure (check GetLastError: a size can have that low part).
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
// Moves the file position; distanceHigh (optional) carries the upper 32 bits in and out. Returns the low
// 32 bits of the new position, or INVALID_SET_FILE_POINTER with the last error set.
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod);
BOOL FlushFileBuffers(HANDLE file);
BOOL DeleteFileW(LPCWSTR name);
