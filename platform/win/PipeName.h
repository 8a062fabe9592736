#pragma once
// Where a pipe name `\\SERVER\pipe\NAME` lives on this machine: a socket file in the pipe directory.
#include <string>
#include <string_view>

#include "platform/win/WinTypes.h"

namespace kel::win {

// $KEL_PIPE_DIR, else $XDG_RUNTIME_DIR/kel-pipes, else /tmp/kel-pipes-UID. Read on every call, so a test
// that changes the environment gets its own directory.
std::string PipeDirectory();

// Checks the pipe directory: it must be a directory owned by this user with no access for group or others
// (a symbolic link to it must be ours too). With create, a missing directory is made with mode 0700 (its
// parent must exist). Returns ERROR_SUCCESS, ERROR_FILE_NOT_FOUND (missing, not created),
// ERROR_ACCESS_DENIED (someone else's, or open to others) or the error of a failing mkdir.
DWORD CheckPipeDirectory(const std::string& directory, bool create);

// True when the server part names this computer: ".", "localhost" or the host name (any case; the first
// label of a dotted host name counts too).
bool IsLocalServer(std::u16string_view server);

// True when the text starts like a pipe path (two separators): CreateFileW sends it to the pipe code.
bool LooksLikePipePath(std::u16string_view path);

// The SERVER and NAME parts of `\\SERVER\pipe\NAME` (views into path). ERROR_BAD_PATHNAME when the path
// has another form, ERROR_INVALID_NAME for an empty NAME or one holding a zero character.
DWORD SplitPipePath(std::u16string_view path, std::u16string_view* server, std::u16string_view* name);

// True for a well-formed pipe path whose server is another computer: opening it goes through SSH
// (platform/win/SshCommand.h).
bool IsRemotePipePath(std::u16string_view path);

// The socket file name for NAME, inside any directory: case-folded, UTF-8, with every byte outside
// [a-z0-9_-] (and a leading '.') escaped as %XX. When directory + name would not fit a socket address, the
// name becomes a readable prefix, '~' and a 64-bit hash of the folded name ('~' never appears otherwise).
// Never contains '/' and is never "." or "..". Empty when even the hashed form does not fit.
std::string PipeFileName(std::u16string_view name, std::size_t directoryLength);

// Maps a full pipe path to its socket file, checking the directory (created when create is set).
// Errors: those of SplitPipePath, ERROR_BAD_PATHNAME for a directory too long for a socket address,
// ERROR_BAD_NETPATH (another computer: it has no socket here), and those of CheckPipeDirectory.
DWORD ResolvePipePath(std::u16string_view path, bool create, std::string* socketPath);

}  // namespace kel::win
