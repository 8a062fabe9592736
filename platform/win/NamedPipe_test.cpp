/*
 * Tests the pipe calls by playing both ends in one process: a serving handle from Serve, a client
 * handle from OpenForReading or CallNamedPipeW, and messages moved with Send and ReadFile. A
 * failing call is checked twice, by its return value and then by GetLastError, so no other kit
 * call may come between the two. Many tests drive both ends from a single thread, which works
 * because a client can connect before ConnectNamedPipe runs and because short messages queue until
 * they are read. Where a call has to block, it runs on a second thread, and closing or
 * disconnecting the pipe is what releases it. The reply time-out is state of the whole process, so
 * the tests that change it put it back through a small local guard.
 */
#include "platform/win/NamedPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "platform/testing/BlockedCall.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/testing/ScopedVariable.h"
#include "platform/win/File.h"
#include "platform/win/Handle.h"
#include "platform/win/internal/IoObject.h"
#include "platform/win/LastError.h"
#include "platform/win/PipeName.h"
#include "platform/win/WinError.h"

namespace {

using namespace std::chrono_literals;
constexpr const char16_t* kPipe = u"\\\\.\\pipe\\KelLoupe_Test";

// Returns INVALID_HANDLE_VALUE on failure and leaves the last error for the caller to check. The
// handle is opened with FILE_FLAG_OVERLAPPED, yet the tests read it with a null OVERLAPPED and
// expect ordinary blocking reads.
HANDLE OpenForReading(const char16_t* name = kPipe) {
  return CreateFileW(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED,
                     nullptr);
}

// Creates one instance and does not wait for a client. The instance limit comes from the first
// instance of a name, so tests that want two pass 2 in both calls. The 4096 sizes are no limit on
// a message: a 5000-byte reply is sent through such a pipe below.
HANDLE Serve(DWORD access = PIPE_ACCESS_OUTBOUND, DWORD maxInstances = 1, const char16_t* name = kPipe) {
  return CreateNamedPipeW(name, access, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, maxInstances, 4096,
                          4096, 0, nullptr);
}

// True only when the whole message was written; an empty string sends an empty message, which the
// reader receives as a successful read of 0 bytes. On failure the last error is still the one
// WriteFile set.
bool Send(HANDLE h, const std::string& message) {
  DWORD written = 0;
  return WriteFile(h, message.data(), static_cast<DWORD>(message.size()), &written, nullptr) &&
         written == message.size();
}

class NamedPipeTest : public ::testing::Test {
 protected:
  // Built anew for each test and destroyed after its body. The first test relies on this: it
  // expects that no pipe directory exists when it starts.
  kel::testing::PrivateWorld world_;
};

TEST_F(NamedPipeTest, OpeningAMissingOrDeadPipeFailsAtOnceWithFileNotFound) {
  char reply[16];
  // Starts at a value no call here would produce, so the 0 checked after the failed CallNamedPipeW
  // must have been stored by that call.
  DWORD read = 99;
  EXPECT_EQ(OpenForReading(), INVALID_HANDLE_VALUE);  // no pipe directory yet
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Separates two cases that must give the same error: above, the directory itself is missing;
  // from here on it exists and only the name is missing.
  HANDLE other = Serve(PIPE_ACCESS_OUTBOUND, 1, u"\\\\.\\pipe\\Other");  // makes the directory
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenForReading(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The size 4 is the three characters of "1:x" and the terminating zero.
  EXPECT_FALSE(CallNamedPipeW(kPipe, const_cast<char*>("1:x"), 4, reply, sizeof reply, &read, NMPWAIT_NOWAIT));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(read, 0u);

  // A socket file whose owner died without removing it: nobody listens.
  std::string path;
  ASSERT_EQ(kel::win::ResolvePipePath(kPipe, false, &path), ERROR_SUCCESS);
  int dead = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  // bind creates the socket file, and closing the descriptor does not remove it. Since listen was
  // never called, this leaves just what a dead server would: a file in place that refuses
  // connections.
  ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(dead);
  EXPECT_EQ(OpenForReading(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // A new server replaces the stale file.
  HANDLE server = Serve();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = OpenForReading();
  EXPECT_NE(client, INVALID_HANDLE_VALUE);
  CloseHandle(client);
  CloseHandle(server);
  CloseHandle(other);
}

TEST_F(NamedPipeTest, ClientBeyondTheFreeInstancesGetsPipeBusy) {
  HANDLE server = Serve(PIPE_ACCESS_OUTBOUND, 1);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE first = OpenForReading();  // connects before ConnectNamedPipe, as the original platform allows
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenForReading(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);

  // The waiting client is taken at once, so this does not block. The second call finds the
  // instance already holding its client and reports that as a failure with its own error code.
  ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  EXPECT_EQ(OpenForReading(), INVALID_HANDLE_VALUE);  // still busy once the client is taken
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  EXPECT_EQ(Serve(PIPE_ACCESS_OUTBOUND, 1), INVALID_HANDLE_VALUE);  // no second instance allowed
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);

  ASSERT_TRUE(Send(server, "to first"));
  char buffer[64];
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(first, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "to first");

  // The first client has already read its only message, so its next read meets the end of the
  // stream and nothing else.
  ASSERT_TRUE(DisconnectNamedPipe(server));
  EXPECT_FALSE(ReadFile(first, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  HANDLE second = OpenForReading();  // the instance is free again
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
  ASSERT_TRUE(Send(server, "to second"));
  ASSERT_TRUE(ReadFile(second, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "to second");
  for (HANDLE h : {first, second, server}) CloseHandle(h);
}

// With a limit of 2, a client counts against the free instances from the moment it connects,
// whether or not ConnectNamedPipe has taken it. The third open is therefore refused both when one
// client is taken and one is waiting, and when both are taken.
TEST_F(NamedPipeTest, EveryInstanceServesOneClient) {
  HANDLE a = Serve(PIPE_ACCESS_OUTBOUND, 2);
  HANDLE b = Serve(PIPE_ACCESS_OUTBOUND, 2);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Serve(PIPE_ACCESS_OUTBOUND, 2), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  HANDLE c1 = OpenForReading();
  // At this point c1 is the only client, so a must take it, which leaves c2 for b. Opening c2
  // earlier would make the pairing that the reads below check depend on the order of acceptance.
  ASSERT_TRUE(ConnectNamedPipe(a, nullptr));
  HANDLE c2 = OpenForReading();
  ASSERT_NE(c1, INVALID_HANDLE_VALUE);
  ASSERT_NE(c2, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenForReading(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  ASSERT_TRUE(ConnectNamedPipe(b, nullptr));
  EXPECT_EQ(OpenForReading(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  ASSERT_TRUE(Send(a, "A"));
  ASSERT_TRUE(Send(b, "B"));
  char buffer[8];
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(c1, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "A");
  ASSERT_TRUE(ReadFile(c2, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "B");

  // The last instance takes the name with it.
  std::string path;
  ASSERT_EQ(kel::win::ResolvePipePath(kPipe, false, &path), ERROR_SUCCESS);
  // The instances share one socket file. Closing a leaves it in place because b still serves the
  // name; closing b removes it.
  CloseHandle(a);
  EXPECT_TRUE(std::filesystem::exists(path));
  CloseHandle(b);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(OpenForReading(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  CloseHandle(c1);
  CloseHandle(c2);
}

TEST_F(NamedPipeTest, ReadReturnsOneMessageAndTellsEmptyMessagesFromTheEnd) {
  HANDLE server = Serve();
  HANDLE client = OpenForReading();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
  // 2000 bytes against a 1024-byte read buffer: the read fails but delivers the first 1024 bytes,
  // and the other 976 are dropped, so the next read starts at "after".
  const std::string big(2000, 'b');
  ASSERT_TRUE(Send(server, ""));
  ASSERT_TRUE(Send(server, "hello"));
  ASSERT_TRUE(Send(server, "world"));
  ASSERT_TRUE(Send(server, big));
  ASSERT_TRUE(Send(server, "after"));

  char buffer[1024];
  DWORD read = 99;
  // An empty message is TRUE with 0 bytes, while the end of the stream is FALSE with
  // ERROR_BROKEN_PIPE and also 0 bytes. A reader must therefore look at the result and not only at
  // the count.
  ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(read, 0u);
  ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "hello");  // messages never run together
  ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "world");

  EXPECT_FALSE(ReadFile(client, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(read, sizeof buffer);
  EXPECT_EQ(std::string(buffer, read), big.substr(0, sizeof buffer));
  ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "after");  // the rest of the long message was dropped

  CloseHandle(server);
  EXPECT_FALSE(ReadFile(client, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_EQ(read, 0u);
  EXPECT_FALSE(ReadFile(client, buffer, sizeof buffer, &read, nullptr));  // and it stays ended
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(client);
}

TEST_F(NamedPipeTest, ServerReadsClientMessagesIncludingEmptyOnes) {
  HANDLE server = Serve(PIPE_ACCESS_INBOUND);
  HANDLE client = CreateFileW(kPipe, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
  ASSERT_TRUE(Send(client, ""));
  ASSERT_TRUE(Send(client, "up"));
  // Closed before the server has read anything: messages already sent are still delivered in
  // order, and the end is reported only after the last of them.
  CloseHandle(client);
  char buffer[16];
  DWORD read = 99;
  ASSERT_TRUE(ReadFile(server, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(read, 0u);
  ASSERT_TRUE(ReadFile(server, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "up");
  EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(server);
}

TEST_F(NamedPipeTest, EachEndOnlyMovesDataTheWayItWasOpened) {
  HANDLE server = Serve(PIPE_ACCESS_OUTBOUND);
  HANDLE client = OpenForReading();
  ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
  char buffer[4];
  DWORD n = 0;
  // The direction is checked on the handle itself: the connection is up at this point, and the
  // call is still refused.
  EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(WriteFile(client, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(client);
  EXPECT_FALSE(WriteFile(server, "x", 1, &n, nullptr));  // the reader has gone
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(server);
}

TEST_F(NamedPipeTest, CloseHandleOnAnotherThreadEndsAPendingReadAtOnce) {
  // Duplex although the client only reads, because the server must be allowed to read at the end
  // to see that the client has gone.
  HANDLE server = Serve(PIPE_ACCESS_DUPLEX);
  HANDLE client = OpenForReading();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(ConnectNamedPipe(server, nullptr));

  // The helper closes the client handle while the read is pending, so the handle is already
  // invalid afterwards and is not closed again here.
  auto [ok, error] = kel::testing::ReadEndedByClose(client);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);

  char buffer[8];
  DWORD read = 0;
  EXPECT_FALSE(ReadFile(client, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &read, nullptr));  // the server sees the end
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(server);
}

TEST_F(NamedPipeTest, CloseHandleAlsoEndsAWriteBlockedOnAFullPipe) {
  HANDLE server = Serve();
  HANDLE client = OpenForReading();  // never reads
  ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
  // Nobody reads, so the 4000-byte messages pile up until the pipe is full and Send blocks. The
  // loop ends only when a write fails, and the error is fetched right there, on the thread that
  // made the call.
  auto writer = kel::testing::StartBlockedCall([&] {
    std::string chunk(4000, 'w');
    while (Send(server, chunk)) {
    }
    return GetLastError();
  });
  ASSERT_TRUE(CloseHandle(server));
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready) << "the write did not end";
  EXPECT_EQ(writer.get(), ERROR_OPERATION_ABORTED);
  CloseHandle(client);
}

TEST_F(NamedPipeTest, ClosedPipeKeepsItsDescriptorWhileACallStillHoldsIt) {
  HANDLE server = Serve();
  HANDLE client = OpenForReading();
  ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
  ASSERT_TRUE(Send(server, "queued before the close"));
  int fd = kel::win::PipeDescriptor(client);
  ASSERT_GE(fd, 0);
  struct stat before{};
  ASSERT_EQ(fstat(fd, &before), 0);

  // A read that looked the handle up just before another thread closed it.
  auto inFlight = kel::win::LookupHandleAs<kel::win::IoObject>(client);
  ASSERT_TRUE(inFlight);
  ASSERT_TRUE(CloseHandle(client));
  int fresh[2];
  // New descriptors get the lowest free numbers. Had the close released fd, one of these two could
  // have taken it, and a read still in flight would then work on a stranger's socket.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fresh), 0);
  EXPECT_NE(fresh[0], fd);  // the number is still taken
  EXPECT_NE(fresh[1], fd);
  struct stat now{};
  ASSERT_EQ(fstat(fd, &now), 0);
  // The same inode as before shows that the number still refers to the same socket, not merely
  // that it is in use.
  EXPECT_EQ(now.st_ino, before.st_ino);

  char buffer[64];
  DWORD read = 0;
  EXPECT_FALSE(inFlight->Read(buffer, sizeof buffer, &read));  // ends, and does not return the queued data
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(read, 0u);
  // Drops the last reference, which closes the descriptor; F_GETFD on a closed number then fails
  // with -1. The check comes before any other descriptor is opened, since a new one could reuse
  // the number.
  inFlight = {};
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed with the last reference
  close(fresh[0]);
  close(fresh[1]);
  CloseHandle(server);
}

// What a reader on another thread's poll set needs: a look that never blocks, and an end of the connection
// that leaves the descriptor open until the handle is closed.
TEST_F(NamedPipeTest, ShutdownEndsTheConnectionAndKeepsTheDescriptorUntilTheClose) {
  HANDLE server = Serve();
  HANDLE client = OpenForReading();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
  char buffer[64];
  // Two slots of 32 bytes, one in each half of the 64-byte buffer, so that both waiting messages
  // can be taken by one call.
  kel::win::PipeMessage slots[2] = {{buffer, 32}, {buffer + 32, 32}};
  std::size_t count = 9;
  EXPECT_FALSE(kel::win::ReadPipeMessages(client, slots, &count, kel::win::Flow::NoWait));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  EXPECT_EQ(count, 0u);
  ASSERT_TRUE(Send(server, "one"));
  ASSERT_TRUE(Send(server, "two"));
  EXPECT_TRUE(kel::win::ReadPipeMessages(client, slots, &count, kel::win::Flow::NoWait));
  EXPECT_EQ(count, 2u);

  const int fd = kel::win::PipeDescriptor(client);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(kel::win::ShutdownPipe(client));
  EXPECT_FALSE(Send(server, "after"));  // the writer sees the reader gone
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  pollfd readable{fd, POLLIN, 0};
  EXPECT_EQ(poll(&readable, 1, 0), 1);  // so a loop that watches it comes to let it go
  EXPECT_FALSE(kel::win::ReadPipeMessages(client, slots, &count, kel::win::Flow::NoWait));
  // ERROR_OPERATION_ABORTED, not the ERROR_NO_DATA of an idle pipe: this is how a non-blocking
  // reader tells a connection that was shut down from one with nothing waiting.
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  EXPECT_FALSE(kel::win::ShutdownPipe(server));  // a serving instance is ended by its own calls
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(client);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  CloseHandle(server);
}

TEST_F(NamedPipeTest, CloseHandleEndsAPendingConnect) {
  HANDLE server = Serve();
  auto connect = std::async(std::launch::async, [&] {
    BOOL ok = ConnectNamedPipe(server, nullptr);
    return std::make_pair(ok, GetLastError());
  });
  // Whether it already waits or not, closing must end it.
  ASSERT_TRUE(CloseHandle(server));
  ASSERT_EQ(connect.wait_for(10s), std::future_status::ready);
  auto [ok, error] = connect.get();
  EXPECT_FALSE(ok);
  // Two outcomes are right, depending on which thread is first: ERROR_OPERATION_ABORTED when the
  // connect was already waiting, ERROR_INVALID_HANDLE when the handle was closed before the call
  // looked it up.
  EXPECT_TRUE(error == ERROR_OPERATION_ABORTED || error == ERROR_INVALID_HANDLE) << error;
}

TEST_F(NamedPipeTest, ConnectWaitsForAClientThatArrivesLater) {
  HANDLE server = Serve();
  // Runs on its own thread because it would block this one, and the client that releases it is
  // opened here.
  auto connect = std::async(std::launch::async, [&] { return ConnectNamedPipe(server, nullptr); });
  HANDLE client = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(kel::testing::WaitUntil([&] {
    client = OpenForReading();
    return client != INVALID_HANDLE_VALUE;
  }));
  ASSERT_EQ(connect.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(connect.get());
  ASSERT_TRUE(Send(server, "late"));
  char buffer[8];
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "late");
  CloseHandle(client);
  CloseHandle(server);
}

// A control pipe server that answers one request with the given reply.
class OneReply {
 public:
  // The instance is created before the thread starts, so a client can connect as soon as the
  // constructor returns, even if the thread has not yet reached ConnectNamedPipe. The thread is
  // started in the body, when request_ already exists, although thread_ is declared before it. If
  // Serve failed, the thread's connect fails and it returns; Ok tells the test.
  OneReply(const char16_t* name, std::string reply) {
    server_ = Serve(PIPE_ACCESS_DUPLEX, 1, name);
    thread_ = std::thread([this, reply = std::move(reply)] {
      if (!ConnectNamedPipe(server_, nullptr)) return;
      char buffer[4096];
      DWORD read = 0;
      if (ReadFile(server_, buffer, sizeof buffer, &read, nullptr)) request_.assign(buffer, read);
      Send(server_, reply);
      DisconnectNamedPipe(server_);
    });
  }
  // The close must come first: it ends a connect or read the thread may still be waiting in.
  // Joining first could wait for ever when no client ever came.
  ~OneReply() {
    CloseHandle(server_);
    thread_.join();
  }
  bool Ok() const { return server_ != INVALID_HANDLE_VALUE; }
  // Waits until the thread has finished, which makes request_ complete and free to read without a
  // lock. The empty thread put in its place keeps thread_ joinable, because joining a thread twice
  // throws and the destructor joins again. Call it only after a client has made its request, or
  // the join does not return.
  std::string Request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  HANDLE server_;
  std::thread thread_;
  // Written by the thread and read only after a join. Stays empty when the read failed.
  std::string request_;
};

TEST_F(NamedPipeTest, CallNamedPipeWritesOneRequestAndReadsOneReply) {
  const char16_t* name = u"\\\\.\\pipe\\KelLoupeCtl_App";
  OneReply server(name, "0:done");
  ASSERT_TRUE(server.Ok());
  char request[] = "7:ping";  // with its zero byte: 7 bytes
  char reply[4096];
  DWORD read = 0;
  ASSERT_TRUE(CallNamedPipeW(name, request, sizeof request, reply, sizeof reply, &read, NMPWAIT_NOWAIT));
  EXPECT_EQ(std::string(reply, read), "0:done");
  // The length is given explicitly because the expected text contains a zero byte, at which the
  // one-argument constructor would stop.
  EXPECT_EQ(server.Request(), std::string("7:ping\0", 7));
}

TEST_F(NamedPipeTest, CallNamedPipeReportsAReplyThatDoesNotFit) {
  const char16_t* name = u"\\\\.\\pipe\\KelLoupeCtl_Big";
  // 5000 bytes for a 4096-byte reply buffer: the call fails, yet reports 4096 bytes read.
  OneReply server(name, std::string(5000, 'r'));
  ASSERT_TRUE(server.Ok());
  char request[] = "1:x";
  char reply[4096];
  DWORD read = 0;
  EXPECT_FALSE(CallNamedPipeW(name, request, sizeof request, reply, sizeof reply, &read, NMPWAIT_NOWAIT));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(read, sizeof reply);
}

TEST_F(NamedPipeTest, CallNamedPipeGivesUpOnAServerThatNeverReplies) {
  // The instance takes the connection and the request, and answers nothing: only the bound ends the call.
  // No-wait and the default wait are bounded by the process's reply time-out, a time-out in milliseconds
  // by itself whatever the process chose. The default bound is the environment's here, to keep the test short.
  kel::testing::ScopedVariable setting("KEL_PIPE_REPLY_TIMEOUT_MS", "100");
  // In order: the call's own 100 ms; no-wait with the process value at 0, so the environment's 100
  // applies; no-wait and then the default wait with 100 set by the process; and the call's own 100
  // ms although the process asks for no bound. If the process value won in the last case, the call
  // would never return.
  struct {
    DWORD timeOut;
    DWORD processBound;  // 0: the default
  } cases[] = {{100, 0}, {NMPWAIT_NOWAIT, 0}, {NMPWAIT_NOWAIT, 100}, {NMPWAIT_USE_DEFAULT_WAIT, 100},
               {100, NMPWAIT_WAIT_FOREVER}};
  // The bound is shared by the whole process, so one left behind would change later tests. A
  // destructor restores it on an early return too.
  struct Restore {
    ~Restore() { kel::win::SetPipeReplyTimeoutMs(0); }
  } restore;
  for (const auto& c : cases) {
    kel::win::SetPipeReplyTimeoutMs(c.processBound);
    // ConnectNamedPipe is never called: the client's connection and its request are accepted
    // without it, which gives the silent server the test needs. The instance is closed at the end
    // of the round so that the next one can create the name again.
    HANDLE server = Serve(PIPE_ACCESS_DUPLEX, 1);
    char request[] = "1:x";
    char reply[16];
    DWORD read = 1;
    EXPECT_FALSE(CallNamedPipeW(kPipe, request, sizeof request, reply, sizeof reply, &read, c.timeOut))
        << c.timeOut << " " << c.processBound;
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT) << c.timeOut << " " << c.processBound;
    EXPECT_EQ(read, 0u);
    CloseHandle(server);
  }
}

TEST(PipeReplyTimeout, IsTheProcesssChoiceElseTheEnvironmentsElseFiveSeconds) {
  struct Restore {
    ~Restore() { kel::win::SetPipeReplyTimeoutMs(0); }
  } restore;
  {
    // In a scope of its own, so that the variable is unset only for this check and the 5000 must
    // come from the built-in default.
    kel::testing::ScopedVariable unset("KEL_PIPE_REPLY_TIMEOUT_MS", std::nullopt);
    EXPECT_EQ(kel::win::PipeReplyTimeoutMs(), 5000u);
  }
  kel::testing::ScopedVariable setting("KEL_PIPE_REPLY_TIMEOUT_MS", "250");
  // The new value shows without any call to SetPipeReplyTimeoutMs, so the environment's value must
  // not be fixed by the first read above.
  EXPECT_EQ(kel::win::PipeReplyTimeoutMs(), 250u);
  kel::win::SetPipeReplyTimeoutMs(700);
  EXPECT_EQ(kel::win::PipeReplyTimeoutMs(), 700u);
  // 0 removes the process's choice, and the result falls back to the environment's 250, not to the
  // built-in 5000.
  kel::win::SetPipeReplyTimeoutMs(0);
  EXPECT_EQ(kel::win::PipeReplyTimeoutMs(), 250u);
}

// The server answers only once the caller sleeps waiting for it: the reply, or the end of the connection.
TEST_F(NamedPipeTest, CallNamedPipeWaitsForALateReplyOrTheServersLeaving) {
  struct Restore {
    ~Restore() { kel::win::SetPipeReplyTimeoutMs(0); }
  } restore;
  // Without a bound, only the reply or the disconnect can end the call, so a pass cannot come from
  // a time-out.
  kel::win::SetPipeReplyTimeoutMs(NMPWAIT_WAIT_FOREVER);
  for (bool replies : {true, false}) {
    HANDLE server = Serve(PIPE_ACCESS_DUPLEX, 1);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    char reply[16] = {};
    DWORD read = 99;
    // The call writes to reply and read by reference from another thread; they are looked at only
    // after call.get() has returned.
    auto call = kel::testing::StartBlockedCall([&] {
      char request[] = "1:x";
      BOOL ok = CallNamedPipeW(kPipe, request, sizeof request, reply, sizeof reply, &read, NMPWAIT_NOWAIT);
      return std::pair(ok, GetLastError());
    });
    // Declared after call and therefore destroyed before it, so the pipe is closed first and the
    // pending call can end. On the normal path it also closes the round's server, freeing the name
    // for the next round.
    struct Close {
      HANDLE h;
      ~Close() { CloseHandle(h); }
    } closeBeforeTheCallIsAwaited{server};  // a failed assertion must not leave the call waiting for ever
    ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
    char request[16];
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(server, request, sizeof request, &n, nullptr));
    EXPECT_EQ(std::string(request, n), std::string("1:x\0", 4));
    if (replies) ASSERT_TRUE(Send(server, "0:late"));
    else DisconnectNamedPipe(server);
    auto [ok, error] = call.get();
    if (replies) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(std::string(reply, read), "0:late");
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, ERROR_BROKEN_PIPE);
      EXPECT_EQ(read, 0u);
    }
  }
}

TEST_F(NamedPipeTest, CallNamedPipeWithNoWaitFailsAtOnceWhenBusy) {
  HANDLE server = Serve(PIPE_ACCESS_DUPLEX, 1);
  // Occupies the only instance just by connecting; the server need not have taken it for the pipe
  // to count as busy.
  HANDLE holder = OpenForReading();
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  char request[] = "1:x";
  char reply[16];
  DWORD read = 0;
  EXPECT_FALSE(CallNamedPipeW(kPipe, request, sizeof request, reply, sizeof reply, &read, NMPWAIT_NOWAIT));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  CloseHandle(holder);
  CloseHandle(server);
}

TEST_F(NamedPipeTest, NamesOfOtherComputersAndWrongFormsAreRefused) {
  struct { const char16_t* name; DWORD error; } cases[] = {
      {u"\\\\faraway\\pipe\\KelLoupe_App", ERROR_BAD_NETPATH},
      {u"\\\\.\\mailslot\\x", ERROR_BAD_PATHNAME},
      {u"\\\\.\\pipe\\", ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenForReading(c.name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
    // Serving applies the same name rules as opening, so each wrong name gives the same error from
    // both sides.
    EXPECT_EQ(Serve(PIPE_ACCESS_OUTBOUND, 1, c.name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // No pipe of this name is being served, so ERROR_INVALID_PARAMETER instead of
  // ERROR_FILE_NOT_FOUND shows that the wrong creation mode is reported ahead of the missing pipe.
  EXPECT_EQ(CreateFileW(kPipe, GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(NamedPipeTest, PipeDirectoryOpenToOthersIsRefused) {
  HANDLE server = Serve();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // 0755 lets group and others list and enter the directory, where 0700 admits only the owner.
  // That alone is enough to refuse both a client of the running server and a new pipe under
  // another name.
  chmod(world_.PipeDir().c_str(), 0755);
  EXPECT_EQ(OpenForReading(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Serve(PIPE_ACCESS_OUTBOUND, 1, u"\\\\.\\pipe\\Another"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  chmod(world_.PipeDir().c_str(), 0700);
  CloseHandle(server);
}

}  // namespace
