/*
 * Runs real listeners and clients against each other inside one process, on a single pipe name.
 * The tests rely on the kernel queueing a connection until it is accepted, so Connect can succeed
 * before Accept is called and most of them need no second thread. They cover queue order and
 * limits, message boundaries, calls that must not sleep, ownership of the socket file and waking a
 * blocked Accept.
 */
#include "platform/win/PipeListener.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/testing/PrivateWorld.h"
#include "platform/win/LastError.h"
#include "platform/win/PipeConnection.h"
#include "platform/win/WinError.h"

namespace {

using namespace std::chrono_literals;
using kel::win::Flow;
using kel::win::PipeConnection;
using kel::win::PipeListener;
constexpr const char16_t* kPipe = u"\\\\.\\pipe\\KelLoupe_Many";

class PipeListenerTest : public ::testing::Test {
 protected:
  // A fixture member outlives the locals of the test body, so listeners close and remove their
  // files before this is destroyed.
  kel::testing::PrivateWorld world_;
};

bool Readable(int fd) {
  // A zero timeout makes poll report the present state without sleeping.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST_F(PipeListenerTest, AcceptsManyClientsAndKeepsThemApart) {
  PipeListener listener = PipeListener::Bind(kPipe);
  ASSERT_TRUE(listener.IsOpen()) << GetLastError();
  EXPECT_FALSE(Readable(listener.Fd()));
  std::vector<PipeConnection> clients;
  for (int i = 0; i < 5; ++i) {
    // The different case folds to the same socket file name, so this reaches the listener bound
    // above.
    clients.push_back(PipeConnection::Connect(u"\\\\.\\pipe\\kelloupe_MANY"));  // any case
    ASSERT_TRUE(clients.back().IsOpen()) << GetLastError();
  }
  EXPECT_TRUE(Readable(listener.Fd()));
  std::vector<PipeConnection> served;
  for (int i = 0; i < 5; ++i) {
    DWORD error;
    served.push_back(listener.Accept(&error, Flow::NoWait));
    ASSERT_TRUE(served.back().IsOpen()) << error;
  }
  // All five queued clients are taken, so a sixth Accept finds the queue empty.
  DWORD error;
  EXPECT_FALSE(listener.Accept(&error, Flow::NoWait).IsOpen());
  EXPECT_EQ(error, ERROR_NO_DATA);
  // Connections are accepted in the order they were made, so served[i] is the other end of
  // clients[i]. Writing to all before reading any would expose a mix-up.
  for (int i = 0; i < 5; ++i) {
    std::string text = "client " + std::to_string(i);
    ASSERT_EQ(served[i].Write(text.data(), text.size()), ERROR_SUCCESS);
  }
  for (int i = 0; i < 5; ++i) {
    char buffer[32];
    std::size_t n = 0;
    ASSERT_EQ(clients[i].Read(buffer, sizeof buffer, &n), ERROR_SUCCESS);
    EXPECT_EQ(std::string(buffer, n), "client " + std::to_string(i));
  }
}

TEST_F(PipeListenerTest, BatchedReadsAndWritesKeepMessageBoundaries) {
  PipeListener listener = PipeListener::Bind(kPipe);
  PipeConnection client = PipeConnection::Connect(kPipe);
  DWORD error;
  PipeConnection server = listener.Accept(&error);
  ASSERT_TRUE(server.IsOpen()) << error;

  // The empty text checks that a zero-length message is not taken for the end of the stream; 300
  // and 50 bytes both exceed the 40-byte slots used below.
  std::vector<std::string> texts = {"one", "", std::string(300, 'x'), "four", std::string(50, 'y')};
  std::vector<kel::win::PipeData> out;
  for (const auto& t : texts) out.push_back({t.data(), t.size()});
  std::size_t sent = 0;
  ASSERT_EQ(server.WriteMany(out, &sent), ERROR_SUCCESS);
  EXPECT_EQ(sent, texts.size());
  server.Close();  // the end follows the messages

  char storage[4][40];
  std::vector<std::string> got;
  std::vector<bool> truncated;
  // Five messages cannot fit in one batch of four slots, so at least two reads are needed before
  // the one that reports the end. The bound of ten keeps a faulty read from looping forever.
  for (int rounds = 0; rounds < 10; ++rounds) {
    kel::win::PipeMessage slots[4];
    // Set again each round because ReadMany puts the received length where the capacity stood.
    for (int i = 0; i < 4; ++i) slots[i] = {storage[i], sizeof storage[i]};
    std::size_t count = 0;
    DWORD e = client.ReadMany(slots, &count);
    if (e == ERROR_BROKEN_PIPE) {
      EXPECT_EQ(count, 0u);
      break;
    }
    ASSERT_EQ(e, ERROR_SUCCESS);
    ASSERT_GT(count, 0u);
    for (std::size_t i = 0; i < count; ++i) {
      // Copied out now, since the next round reuses the same storage.
      got.emplace_back(static_cast<char*>(slots[i].data), slots[i].size);
      truncated.push_back(slots[i].truncated);
    }
  }
  ASSERT_EQ(got.size(), texts.size());
  EXPECT_EQ(got[0], "one");
  EXPECT_EQ(got[1], "");
  // Only the first 40 of 300 bytes arrive. The rest is dropped, not delivered as another message,
  // as "four" coming next shows.
  EXPECT_EQ(got[2], std::string(40, 'x'));
  EXPECT_TRUE(truncated[2]);
  EXPECT_EQ(got[3], "four");
  EXPECT_EQ(got[4], std::string(40, 'y'));
  EXPECT_TRUE(truncated[4]);
  EXPECT_FALSE(truncated[0] || truncated[1] || truncated[3]);
}

TEST_F(PipeListenerTest, NoWaitCallsNeverSleep) {
  PipeListener listener = PipeListener::Bind(kPipe);
  PipeConnection client = PipeConnection::Connect(kPipe);
  DWORD error;
  PipeConnection server = listener.Accept(&error);
  char buffer[8];
  std::size_t n = 0;
  EXPECT_EQ(client.Read(buffer, sizeof buffer, &n, Flow::NoWait), ERROR_NO_DATA);
  kel::win::PipeMessage slot{buffer, sizeof buffer};
  EXPECT_EQ(client.ReadMany({&slot, 1}, &n, Flow::NoWait), ERROR_NO_DATA);
  // Fill the socket until it pushes back.
  std::string chunk(4000, 'z');
  DWORD e = ERROR_SUCCESS;
  // Nobody reads from the client, so the buffers must fill. The loop limit caps the attempt at 400
  // MB if the socket never pushes back.
  for (int i = 0; i < 100000 && e == ERROR_SUCCESS; ++i) e = server.Write(chunk.data(), chunk.size(), Flow::NoWait);
  EXPECT_EQ(e, ERROR_NO_DATA);
}

TEST_F(PipeListenerTest, ReplacesADeadOwnersFileButNotALiveOne) {
  std::filesystem::path file;
  {
    PipeListener first = PipeListener::Bind(kPipe);
    ASSERT_TRUE(first.IsOpen());
    file = first.SocketPath();
    // This Bind probes the first listener by connecting to it, finds it alive and gives up.
    PipeListener second = PipeListener::Bind(kPipe);
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(std::filesystem::exists(file));  // the refused bind left the live file alone
  }
  EXPECT_FALSE(std::filesystem::exists(file));  // Close removed its own file

  // A file that is not a socket is never removed.
  { std::ofstream(file) << "not a socket"; }
  EXPECT_FALSE(PipeListener::Bind(kPipe).IsOpen());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The refused Bind left this file in place, so the test clears it itself.
  std::filesystem::remove(file);
}

TEST_F(PipeListenerTest, BlockingAcceptEndsWhenTheWakeDescriptorFires) {
  PipeListener listener = PipeListener::Bind(kPipe);
  int wake = eventfd(0, EFD_CLOEXEC);
  // The write below may come before or after this thread reaches poll. Both orders work, because
  // the eventfd stays readable until someone reads it.
  auto accept = std::async(std::launch::async, [&] {
    DWORD error;
    PipeConnection c = listener.Accept(&error, Flow::Block, wake);
    return std::make_pair(c.IsOpen(), error);
  });
  // An eventfd takes exactly eight bytes, added to its counter.
  std::uint64_t one = 1;
  ASSERT_EQ(write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  ASSERT_EQ(accept.wait_for(10s), std::future_status::ready);
  auto [open, error] = accept.get();
  EXPECT_FALSE(open);
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
  close(wake);
}

TEST_F(PipeListenerTest, MaxWaitingBoundsClientsNotYetAccepted) {
  // Two waiting clients means backlog 1. Neither a nor b is accepted, so both keep their places
  // and the third connect is turned away.
  PipeListener listener = PipeListener::Bind(kPipe, 2);
  PipeConnection a = PipeConnection::Connect(kPipe);
  PipeConnection b = PipeConnection::Connect(kPipe);
  EXPECT_TRUE(a.IsOpen());
  EXPECT_TRUE(b.IsOpen());
  EXPECT_FALSE(PipeConnection::Connect(kPipe).IsOpen());
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  // The two queued clients survive the change, leaving room for exactly one more.
  ASSERT_EQ(listener.SetMaxWaiting(3), ERROR_SUCCESS);
  EXPECT_TRUE(PipeConnection::Connect(kPipe).IsOpen());
}

}  // namespace
