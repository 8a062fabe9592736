/*
 * Checks the colour decision against a real pseudo-terminal and a pipe, then mode parsing and line
 * wrapping as plain comparisons.
 */
#include "tools/cli/Color.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

namespace kel::cli {
namespace {

TEST(Color, AutoColoursATerminalUnlessNoColorIsSet) {
  // Auto asks isatty, so a real terminal is needed; O_NOCTTY keeps it from becoming the
  // controlling terminal of the test process.
  int tty = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  // The replica side can be opened only once it has been granted and unlocked.
  ASSERT_EQ(::grantpt(tty), 0);
  ASSERT_EQ(::unlockpt(tty), 0);
  int replica = ::open(::ptsname(tty), O_RDWR | O_NOCTTY);
  ASSERT_GE(replica, 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct Case {
    ColorMode mode;
    const char* noColor;
    int fd;
    bool colour;
  } cases[] = {
      {ColorMode::Auto, nullptr, replica, true},  {ColorMode::Auto, "", replica, true},
      {ColorMode::Auto, "1", replica, false},     {ColorMode::Auto, nullptr, fds[1], false},
      {ColorMode::Always, "1", fds[1], true},     {ColorMode::Never, nullptr, replica, false},
  };
  for (const Case& c : cases) {
    // NO_COLOR belongs to the whole process, so each case sets or removes it afresh; a null
    // noColor means unset, which is a different case from the empty string.
    if (c.noColor) {
      ::setenv("NO_COLOR", c.noColor, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    EXPECT_EQ(UseColor(c.mode, c.fd), c.colour) << static_cast<int>(c.mode) << " " << (c.noColor ? c.noColor : "-");
  }
  ::unsetenv("NO_COLOR");
  for (int fd : {tty, replica, fds[0], fds[1]}) ::close(fd);
}

TEST(Color, ModesAndSeverities) {
  EXPECT_EQ(ParseColorMode("auto"), ColorMode::Auto);
  EXPECT_EQ(ParseColorMode("always"), ColorMode::Always);
  EXPECT_EQ(ParseColorMode("never"), ColorMode::Never);
  EXPECT_EQ(ParseColorMode("yes"), std::nullopt);
  EXPECT_EQ(ColorBySeverity("x", 3), "\x1b[1;31mx\x1b[0m");
  EXPECT_EQ(ColorBySeverity("x", 7), "\x1b[1;31mx\x1b[0m");
  EXPECT_EQ(ColorBySeverity("x", 2), "\x1b[33mx\x1b[0m");
  EXPECT_EQ(ColorBySeverity("x", 1), "x");
  EXPECT_EQ(ColorBySeverity("x", -1), "x");
}

}  // namespace
}  // namespace kel::cli
