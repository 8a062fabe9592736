#pragma once
// The error log file: one JSON record per line, appended by every process of the user.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/com/HResult.h"

namespace kel::errorlog {

// $KEL_ERROR_LOG, else $XDG_STATE_HOME/kel/errors.jsonl, else ~/.local/state/kel/errors.jsonl.
std::filesystem::path ErrorLogPath();

// The log rotates so that it and its older files stay within a size cap: $KEL_ERROR_LOG_MAX_SIZE bytes
// (a number with an optional K, M or G suffix, at least 4K), else 16 MiB. A record that would take the file
// beyond a quarter of the cap first makes it PATH.1, PATH.1 becomes PATH.2 and so on; PATH.3, the oldest,
// is dropped. Readers take PATH.3, PATH.2, PATH.1 and PATH as one log, oldest first.
inline constexpr int kRotatedLogFiles = 3;
std::uint64_t ErrorLogSizeCap();
// PATH.n for n of 1 to kRotatedLogFiles; PATH itself for 0.
std::filesystem::path RotatedLogPath(const std::filesystem::path& file, int n);

// Appends line plus a newline as one whole line: writers in several processes take turns under an
// exclusive file lock, a line that could not be written completely is cut off again, and a line torn by a
// writer that died starts a fresh line. Rotates first when the line would take the file past its share of
// ErrorLogSizeCap() (one writer rotates; the others see that the file moved and reopen). Creates the file
// (mode 0600) and its folder (0700) when missing. Returns S_OK or the HRESULT of the system error.
HRESULT AppendLine(const std::filesystem::path& file, std::string_view line);

}  // namespace kel::errorlog
