#pragma once
// How the tools name a pipe to a person: as the kit names it and, for a pipe of this machine, with the socket
// file that is the pipe here, which is what the user finds (or does not) with ls.
#include <string>
#include <string_view>

namespace kel::cli {

// "pipe \\.\pipe\KelLoupe_App (socket /run/user/1000/kel-pipes/kelloupe_app)"; without the socket for a pipe
// of another machine or a name too long for a socket address. Made safe for a terminal.
std::string PipeText(std::u16string_view pipePath);

}  // namespace kel::cli
