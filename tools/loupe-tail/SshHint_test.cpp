/*
 * Checks SshHint against a table of sentences as ssh or a far shell would word them, for the host
 * web3. A row gives the start of the expected hint, or an empty string where SshHint must stay
 * silent.
 */
#include "tools/loupe-tail/SshHint.h"

#include <gtest/gtest.h>

namespace kel::tools {
namespace {

TEST(SshHint, NamesTheFixForWhatSshSaid) {
  struct Case {
    const char* said;
    const char* fixStart;  // empty: no hint
  } cases[] = {
      {"ssh web3: Host key verification failed.", "accept web3's host key once: run 'ssh web3' in a terminal"},
      {"ssh web3: ssh: Could not resolve hostname web3: Name or service not known", "a Host alias of an ssh"},
      {"ssh web3: user@web3: Permission denied (publickey).", "the login must need no password"},
      {"ssh web3: sh: 1: kel-pipe-relay: not found", "the relay is not on the PATH of a non-interactive login on web3"},
      {"ssh web3: bash: line 1: /opt/x/kel-pipe-relay: No such file or directory", ""},
      {"ssh web3: zsh:1: command not found: kel-pipe-relay", "the relay is not on the PATH"},
      {"ssh web3: ssh: connect to host web3 port 22: Connection refused", ""},
  };
  for (const Case& c : cases) {
    std::string hint = SshHint(c.said, "web3");
    // The empty case needs its own branch: any string starts with an empty one, so starts_with
    // would let a wrong hint pass.
    if (*c.fixStart == 0) {
      EXPECT_EQ(hint, "") << c.said;
    } else {
      EXPECT_TRUE(hint.starts_with(c.fixStart)) << c.said << "\n" << hint;
    }
  }
}

}  // namespace
}  // namespace kel::tools
