/*
 * Brings Output to both of its endings with real descriptors: /dev/full for a failed write, and a
 * pipe without a reader for a closed one.
 */
#include "tools/cli/Output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace kel::cli {
namespace {

TEST(Output, AFailedWriteIsSaidOnceAndMakesTheExitCodeOne) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_TRUE(full);
  Output out("tool", full);
  ::testing::internal::CaptureStderr();
  // stdio holds this short text in its buffer, so ENOSPC first shows in Flush.
  EXPECT_TRUE(out.Write("buffered, so this still looks fine\n"));
  EXPECT_FALSE(out.Flush());
  // The state is already Failed, so neither call reaches the stream or adds a second message.
  EXPECT_FALSE(out.Write("more"));
  EXPECT_FALSE(out.Flush());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tool: write error: No space left on device\n");
  EXPECT_EQ(out.State(), OutputState::Failed);
  EXPECT_EQ(out.ExitCode(0), 1);
  EXPECT_EQ(out.ExitCode(3), 3) << "an exit code that already tells of a failure stays";
  std::fclose(full);
}

TEST(Output, AReaderThatWentAwayEndsOutputQuietly) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  std::FILE* pipe = ::fdopen(fds[1], "w");
  ASSERT_TRUE(pipe);
  Output out("tool", pipe);
  ::testing::internal::CaptureStderr();
  out.Write("nobody reads this\n");
  // The read end is closed and SIGPIPE ignored, so the flush fails with EPIPE.
  EXPECT_FALSE(out.Flush());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(out.State(), OutputState::Closed);
  EXPECT_EQ(out.ExitCode(0), 0);
  std::fclose(pipe);
}

}  // namespace
}  // namespace kel::cli
