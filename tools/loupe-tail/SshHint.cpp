#include "tools/loupe-tail/SshHint.h"

namespace kel::tools {

std::string SshHint(std::string_view problem, std::string_view host) {
  const std::string h(host);
  struct Hint {
    std::string_view said;
    std::string fix;
  };
  // ssh runs in batch mode, so nothing it would ask at a prompt can be answered here.
  const Hint hints[] = {
      {"Host key verification failed", "accept " + h + "'s host key once: run 'ssh " + h + "' in a terminal"},
      {"Could not resolve hostname",
       "a Host alias of an ssh configuration other than ~/.ssh/config needs KEL_SSH='ssh -F FILE'"},
      {"Permission denied", "the login must need no password or passphrase prompt: add the key to ssh-agent, or "
                            "name it with KEL_SSH='ssh -i KEY'"},
      // The far shell's words for a command it cannot find (sh, bash and zsh say it so).
      {"not found", "the relay is not on the PATH of a non-interactive login on " + h +
                        ": KEL_REMOTE_RELAY names its command there, e.g. "
                        "KEL_REMOTE_RELAY=/opt/loupe/bin/kel-pipe-relay"},
  };
  for (const Hint& hint : hints) {
    if (problem.find(hint.said) != std::string_view::npos) return hint.fix;
  }
  return {};
}

}  // namespace kel::tools
