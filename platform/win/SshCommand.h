#pragma once
// The command line that reaches a pipe on another machine:
//
//     $KEL_SSH -T -o BatchMode=yes HOST $KEL_REMOTE_RELAY 'NAME'
//
// $KEL_SSH (default "ssh") is split into words here, never by a shell: blanks separate words, '...' and
// "..." group them, a backslash takes the next character as it is (outside single quotes). The program runs
// with this argument vector directly. ssh hands the remote command to the far side's shell, so NAME goes in
// single quotes there; $KEL_REMOTE_RELAY (default "kel-pipe-relay", found on the remote PATH) is the user's
// own setting and goes as written.
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/WinTypes.h"

namespace kel::win {

// The words of a command setting; false with *why for an unterminated quote or a trailing backslash.
bool SplitCommandWords(std::string_view text, std::vector<std::string>* words, std::string* why);

// Whether a server name may be handed to ssh as its host: not empty, not starting with '-' (it would read
// as an option), no blank or control character. user@host is fine.
bool IsUsableHostName(std::string_view host);

// text in single quotes for a POSIX shell, a quote inside becoming '\''.
std::string ShellQuote(std::string_view text);

// The argument vector for reaching pipe NAME on host, from the environment. ERROR_SUCCESS, or
// ERROR_INVALID_NAME for a host that IsUsableHostName refuses, or ERROR_BAD_NETPATH for a $KEL_SSH that
// cannot be split; *why says which.
DWORD BuildSshCommand(std::string_view host, std::string_view pipeName, std::vector<std::string>* argv,
                      std::string* why);

}  // namespace kel::win
