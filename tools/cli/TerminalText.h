#pragma once
// The one rule for text the tools write for people (loupe-tail's text lines, --send replies, kel-errors'
// records, loupe-source's echo of control requests): nothing from a log item, a record or a peer can move the
// cursor, ring the bell, change colours or split a line. JSON output is exact instead and does not use this.
//
//   line feed, carriage return, tab     \n  \r  \t
//   other C0 controls and DEL           \xNN       (NN the byte in upper-case hex)
//   C1 controls U+0080-U+009F           \u0085     (the code point, 4 hex digits)
//   U+2028, U+2029 (line, paragraph)    \u2028 \u2029
//   a byte that is not valid UTF-8      \xNN
//
// Everything else, backslashes included, is kept as it is, so Windows paths and pipe names read naturally.
#include <string>
#include <string_view>

namespace kel::cli {

std::string TerminalSafe(std::string_view utf8);

}  // namespace kel::cli
