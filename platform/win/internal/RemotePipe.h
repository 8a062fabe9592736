#pragma once
// The client end of a pipe on another computer: an SSH session (platform/win/SshCommand.h) running
// kel-pipe-relay there, which speaks the framing of platform/win/RelayFrame.h on the session's standard
// input and output. The end behaves as a local pipe client end: one message per read, the same errors,
// and a close from another thread ends a pending read at once.
#include <span>
#include <string>
#include <string_view>

#include "platform/win/internal/IoObject.h"
#include "platform/win/PipeConnection.h"

namespace kel::win {

// How long an open waits for the far side's first frame (connection, authentication and the relay's
// start) before it gives up with ERROR_BAD_NETPATH.
inline constexpr unsigned kRemoteOpenTimeoutMs = 30000;

// Opens pipe NAME on server. Null with *error: ERROR_BAD_NETPATH when ssh fails, cannot be run or the far
// side does not answer as a relay (what ssh said is kept for DescribePipeProblem), ERROR_INVALID_NAME for
// a server name ssh could mistake for an option, or the error the relay reports (ERROR_FILE_NOT_FOUND when
// nobody serves the pipe there, ERROR_PIPE_BUSY, ERROR_ACCESS_DENIED for a name it does not relay).
Ref<IoObject> ConnectRemotePipe(std::u16string_view pipePath, std::u16string_view server, std::u16string_view name,
                                DWORD access, DWORD* error);

// ReadPipeMessages for a remote pipe's end; ERROR_INVALID_HANDLE for any other object.
BOOL ReadRemotePipeMessages(KernelObject* object, std::span<PipeMessage> slots, std::size_t* count);

// Why the last open of pipePath in this process failed with error, in the far side's or ssh's words;
// empty when nothing was said.
std::string RemotePipeProblem(std::u16string_view pipePath, DWORD error);

}  // namespace kel::win
