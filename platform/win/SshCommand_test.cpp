/*
 * Tests the splitting of a command setting, the host name check and the full ssh argument vector.
 * The first two work on plain strings. The last sets and unsets KEL_SSH and KEL_REMOTE_RELAY in
 * the process environment, which BuildSshCommand reads on each call, so it clears both at the end.
 */
#include "platform/win/SshCommand.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/win/WinError.h"

namespace {

using Words = std::vector<std::string>;

// The fourth case covers the backslash: outside quotes it joins a and b into one word, in single
// quotes it stays, and in double quotes it keeps the quote from closing.
TEST(SshCommandTest, SplitsASettingIntoWordsWithoutAShell) {
  struct Case {
    std::string text;
    Words words;
  } cases[] = {
      {"ssh", {"ssh"}},
      {"  ssh   -p 2222\t-F  cfg ", {"ssh", "-p", "2222", "-F", "cfg"}},
      {"'/opt/my tools/ssh' -o \"ProxyJump=a b\"", {"/opt/my tools/ssh", "-o", "ProxyJump=a b"}},
      {"a\\ b 'x\\y' \"q\\\"\" ''", {"a b", "x\\y", "q\"", ""}},
      {"ssh $HOME `id` ;rm", {"ssh", "$HOME", "`id`", ";rm"}},  // nothing expands or runs
      {"", {}},
  };
  for (const Case& c : cases) {
    Words words;
    std::string why;
    ASSERT_TRUE(kel::win::SplitCommandWords(c.text, &words, &why)) << c.text;
    EXPECT_EQ(words, c.words) << c.text;
  }
  // Each input ends inside an open quote or on a backslash, so splitting must fail and give a
  // reason.
  for (std::string bad : {"ssh 'open", "ssh \"open", "ssh \\"}) {
    Words words;
    std::string why;
    EXPECT_FALSE(kel::win::SplitCommandWords(bad, &words, &why)) << bad;
    EXPECT_FALSE(why.empty());
  }
}

TEST(SshCommandTest, HostNamesThatSshCouldReadAsOptionsOrThatAreMalformedAreRefused) {
  for (std::string good : {"web3", "web3.example.org", "ops@web3", "10.1.2.3", "h\xC3\xB4te", "a-b"})
    EXPECT_TRUE(kel::win::IsUsableHostName(good)) << good;
  // Length 3 keeps the zero byte inside the string; without it the text would be just "a", a
  // usable name.
  for (std::string bad : {std::string(), std::string("-oProxyCommand=x"), std::string("-"), std::string("a b"),
                          std::string("a\tb"), std::string("a\nb"), std::string("a\0b", 3), std::string("a\x7F")})
    EXPECT_FALSE(kel::win::IsUsableHostName(bad)) << bad;
}

// In the second case the extra KEL_SSH words stay ahead of the fixed options; the third shows that
// empty variables act as unset.
TEST(SshCommandTest, TheCommandLineQuotesThePipeNameForTheFarShell) {
  struct Case {
    const char* ssh;    // KEL_SSH, null: unset
    const char* relay;  // KEL_REMOTE_RELAY, null: unset
    std::string name;
    Words argv;
  } cases[] = {
      {nullptr, nullptr, "KelLoupe_App",
       {"ssh", "-T", "-o", "BatchMode=yes", "web3", "kel-pipe-relay", "'KelLoupe_App'"}},
      {"ssh -o ControlMaster=auto", "/opt/kel/bin/kel-pipe-relay", "KelLoupeCtl_it's; rm -rf ~",
       {"ssh", "-o", "ControlMaster=auto", "-T", "-o", "BatchMode=yes", "web3", "/opt/kel/bin/kel-pipe-relay",
        "'KelLoupeCtl_it'\\''s; rm -rf ~'"}},
      {"", "", "KelLoupe_$(id)", {"ssh", "-T", "-o", "BatchMode=yes", "web3", "kel-pipe-relay", "'KelLoupe_$(id)'"}},
  };
  for (const Case& c : cases) {
    c.ssh ? setenv("KEL_SSH", c.ssh, 1) : unsetenv("KEL_SSH");
    c.relay ? setenv("KEL_REMOTE_RELAY", c.relay, 1) : unsetenv("KEL_REMOTE_RELAY");
    Words argv;
    std::string why;
    EXPECT_EQ(kel::win::BuildSshCommand("web3", c.name, &argv, &why), ERROR_SUCCESS) << why;
    EXPECT_EQ(argv, c.argv);
  }
  Words argv;
  std::string why;
  EXPECT_EQ(kel::win::BuildSshCommand("-oProxyCommand=x", "KelLoupe_App", &argv, &why), ERROR_INVALID_NAME);
  EXPECT_NE(why.find("-oProxyCommand=x"), std::string::npos) << why;
  // Two blanks are not empty, so the default is not used, and the split yields no words.
  setenv("KEL_SSH", "  ", 1);
  EXPECT_EQ(kel::win::BuildSshCommand("web3", "KelLoupe_App", &argv, &why), ERROR_BAD_NETPATH);
  EXPECT_NE(why.find("it has no words"), std::string::npos) << why;
  unsetenv("KEL_SSH");
  unsetenv("KEL_REMOTE_RELAY");
}

}  // namespace
