#pragma once
// What a display name such as KelLoupeDll://host/App,0,/var/log/loupe names, and how the options text
// selects the monitor's mode and its log path.
#include <optional>
#include <string>
#include <string_view>

#include "platform/win/WinTypes.h"

namespace kel::loupe {

struct MonitorName {
  std::u16string server;                  // "." for the local computer
  std::u16string source;
  std::optional<std::u16string> options;  // absent when the name has no comma
};

// The scheme up to the first ':' is not looked at; "//" or "\\" after it is skipped; the head before the first
// ',' splits at its first '/' (else its first '\') into server and source; an empty or missing server is ".".
// A name without ':' is read whole as the rest (no scheme to skip).
MonitorName ParseMonitorName(std::u16string_view displayName);

enum class MonitorMode { Live, Record, Playback };

struct MonitorOptions {
  MonitorMode mode = MonitorMode::Live;
  std::u16string logPath;          // empty when there are no options
  std::u16string playbackSuffix;   // playback only
};

// Reads the options text for server S and source R. Record "0,FOLDER" gives FOLDER/S_R_ (the reader adds the
// file number); playback "1,FOLDER,N" gives FOLDER/S_R_N. The folder is a POSIX folder taken whole; no
// separator is doubled when it already ends in '/'. A mode without digits reads as 0. Playback options without
// a second comma are refused with E_INVALIDARG, as the file they would name cannot exist.
HRESULT ReadMonitorOptions(std::u16string_view server, std::u16string_view source,
                           const std::optional<std::u16string>& options, MonitorOptions* out);

// The record file name for a file number: the log path up to and including its last '_', then the number.
std::u16string RecordFileName(std::u16string_view logPath, int fileNumber);
// 0, 3, 6, ... 21, then 0 again.
int NextRecordFileNumber(int fileNumber);

}  // namespace kel::loupe
