#pragma once
// Named pipes as the kit uses them: the client side through CreateFileW/ReadFile/WriteFile/CallNamedPipeW,
// the serving side (log sources, tests) through CreateNamedPipeW/ConnectNamedPipe/DisconnectNamedPipe.
// The name mapping is in PipeName.h, the sockets in PipeConnection.h and PipeListener.h. A client may open a
// pipe on another computer: it is reached through SSH (SshCommand.h, internal/RemotePipe.h) and behaves the
// same; serving is local only.
//
// Reads return one message each. A message longer than the buffer fails with ERROR_MORE_DATA after filling
// the buffer, and its rest is discarded (the original platform would keep it for the next read). The
// writer's close fails a read with ERROR_BROKEN_PIPE; CloseHandle on another thread ends a pending read at
// once with ERROR_OPERATION_ABORTED. A write whose reader has gone fails with ERROR_BROKEN_PIPE.
#include <span>
#include <string_view>

#include "platform/win/Handle.h"  // CloseHandle
#include "platform/win/PipeConnection.h"  // PipeMessage
#include "platform/win/WinTypes.h"

inline constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;   // the server reads
inline constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002;  // the server writes
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
inline constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;

inline constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
inline constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
inline constexpr DWORD PIPE_WAIT = 0x00000000;
inline constexpr DWORD PIPE_NOWAIT = 0x00000001;
inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

inline constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x00000000;
inline constexpr DWORD NMPWAIT_NOWAIT = 0x00000001;
inline constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;

// Creates one instance of a pipe; all instances of a name in this process share one socket. Every pipe is
// a message pipe (byte type and read mode are accepted and behave as message mode); PIPE_NOWAIT is refused
// (ERROR_INVALID_PARAMETER). maxInstances is 1 to 255 (255: no limit) and is taken from the first instance;
// creating more fails with ERROR_PIPE_BUSY. A name held by another process, or by a PipeListener, fails
// with ERROR_ACCESS_DENIED. The buffer sizes, time-out and security attributes are ignored.
// Clients may connect to any instance that is not connected as soon as it exists; one beyond the free
// instances gets ERROR_PIPE_BUSY.
HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD defaultTimeOut, LPSECURITY_ATTRIBUTES securityAttributes);

// Waits for a client on this instance (overlapped must be null). TRUE once one is connected (a client that
// connected before the call is taken at once); FALSE with ERROR_PIPE_CONNECTED when the instance already
// has its client, ERROR_OPERATION_ABORTED when the handle is closed meanwhile.
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);

// Drops the instance's client (which sees the end of the stream) and makes the instance free again.
BOOL DisconnectNamedPipe(HANDLE pipe);

// Connect, write one request message, read one reply message, close. With NMPWAIT_NOWAIT a busy pipe fails
// at once (ERROR_PIPE_BUSY); other time-outs retry a busy pipe until they pass (NMPWAIT_USE_DEFAULT_WAIT:
// 50 ms). A missing pipe fails at once with ERROR_FILE_NOT_FOUND. A reply longer than outSize fails with
// ERROR_MORE_DATA, with *bytesRead = outSize and the buffer filled. A pipe on another computer is one SSH
// session per call, with the errors of OpenPipeClient.
// Once connected, the exchange is bounded too, so a server that holds the connection without replying cannot
// hold the caller: a time-out in milliseconds bounds it afresh, NMPWAIT_NOWAIT and NMPWAIT_USE_DEFAULT_WAIT
// by the process's reply time-out (kel::win::PipeReplyTimeoutMs), NMPWAIT_WAIT_FOREVER not at all. Past the
// bound the call fails with ERROR_SEM_TIMEOUT.
BOOL CallNamedPipeW(LPCWSTR name, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer, DWORD outSize, LPDWORD bytesRead,
                    DWORD timeOut);

namespace kel::win {

// How long CallNamedPipeW waits for the reply when its time-out does not say: what the process chose, else
// KEL_PIPE_REPLY_TIMEOUT_MS (platform/win/TimeSetting.h), else kPipeReplyTimeoutMs. The monitors' control
// exchange asks for NMPWAIT_NOWAIT and its interfaces carry no time-out, so a program whose user said how
// long a reply may take sets it here. Any thread may set or read it (an atomic); 0 restores the default,
// NMPWAIT_WAIT_FOREVER means no bound. A call reads it once, when it has connected.
inline constexpr unsigned kPipeReplyTimeoutMs = 5000;
void SetPipeReplyTimeoutMs(DWORD ms);
DWORD PipeReplyTimeoutMs();

// The client side of CreateFileW for a pipe path: never waits for an instance. ERROR_FILE_NOT_FOUND when
// there is no such pipe or nobody listens, ERROR_PIPE_BUSY when no instance is free, a name error from
// ResolvePipePath. A pipe on another computer waits for its SSH session (at most kRemoteOpenTimeoutMs) and
// fails with ERROR_BAD_NETPATH when that cannot be had; DescribePipeProblem then says what ssh said.
// access is GENERIC_READ and/or GENERIC_WRITE; the other direction is refused with ERROR_ACCESS_DENIED.
HANDLE OpenPipeClient(std::u16string_view path, DWORD access);

// ReadFile for many messages of a pipe client's handle at once (PipeConnection::ReadMany): sleeps until the
// first arrives, then takes those already waiting, with one system call. A message longer than its slot marks
// the slot truncated. FALSE with the last error as ReadFile would set it; ERROR_INVALID_HANDLE for a handle
// that is no pipe client. A remote pipe's end takes the messages its session has already delivered.
// With Flow::NoWait it returns at once: ERROR_NO_DATA when nothing waits, ERROR_NOT_SUPPORTED for a remote
// pipe's end (its messages come out of a stream that only a blocking read can follow).
BOOL ReadPipeMessages(HANDLE pipe, std::span<PipeMessage> slots, std::size_t* count, Flow flow = Flow::Block);

// Ends a pipe client's connection as its close would (the peer sees the end, reads fail with
// ERROR_OPERATION_ABORTED and the descriptor turns readable) but leaves the handle open: a descriptor that
// another thread's poll set still holds must stay open, so that its number is not reused under that thread,
// until that thread has let go of it and closes the handle. ERROR_INVALID_HANDLE for anything but a local
// pipe client.
BOOL ShutdownPipe(HANDLE pipe);

// The descriptor of a pipe handle's connection, to poll for readability; -1 for anything else (a remote
// pipe's end included: its messages are read out of a stream, so the descriptor would not tell).
int PipeDescriptor(HANDLE pipe);

}  // namespace kel::win
