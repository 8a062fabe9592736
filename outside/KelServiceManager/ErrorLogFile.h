#pragma once
// The error log file: one JSON record per line, appended by every process of the user.
#include <filesystem>
#include <string_view>

#include "platform/com/HResult.h"

namespace kel::errorlog {

// $KEL_ERROR_LOG, else $XDG_STATE_HOME/kel/errors.jsonl, else ~/.local/state/kel/errors.jsonl.
std::filesystem::path ErrorLogPath();

// Appends line plus a newline as one whole line: writers in several processes take turns under an
// exclusive file lock, a line that could not be written completely is cut off again, and a line torn by a
// writer that died starts a fresh line. Creates the file (mode 0600) and its folder (0700) when missing.
// Returns S_OK or the HRESULT of the system error.
HRESULT AppendLine(const std::filesystem::path& file, std::string_view line);

}  // namespace kel::errorlog
