#pragma once
// What to do about a remote source ssh could not reach, read from what ssh (or the far shell) said: the few
// things a first remote watch needs that ssh itself does not tell.
#include <string>
#include <string_view>

namespace kel::tools {

// The fix for the problem the pipe layer reported for host ("ssh web3: Host key verification failed."), or
// empty when the words name none.
std::string SshHint(std::string_view problem, std::string_view host);

}  // namespace kel::tools
