#pragma once
// loupe-tail's command line.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/WinTypes.h"
#include "platform/win/Time.h"
#include "tools/cli/Color.h"
#include "tools/loupe-tail/ItemGrep.h"

namespace kel::tools {

// Journal: each item sent to this machine's journal (nothing on stdout); JournalExport: the Journal Export
// Format on stdout, for systemd-journal-remote.
enum class OutputFormat { Text, Json, Csv, Journal, JournalExport };

struct TailOptions {
  std::u16string server = u".";
  std::u16string source;  // as the user named it, without monitor options
  OutputFormat format = OutputFormat::Text;
  cli::ColorMode color = cli::ColorMode::Auto;  // text lines only
  std::optional<std::u16string> filter;
  std::optional<DATE> since, until;     // local, as the items' times: items outside are not shown
  std::optional<std::string> grep;      // on the description and function name (ItemGrep)
  GrepCase grepCase = GrepCase::Sensitive;
  std::uint64_t count = 0;              // 0: no limit
  std::optional<std::string> recordFolder;
  bool overwrite = false;               // --record may replace the files of an earlier recording
  std::optional<std::string> playFolder;
  LONG playFile = 0;
  std::optional<LONG> sendCommand;
  std::u16string sendText;
  std::optional<DWORD> timeoutMs;       // since the start or the last item; with --send, for the reply
  LONG inProcess = 1;                   // Connect's flag: 1 "KelLoupeDll:", 0 "KelLoupe:"
  DWORD waitSourceMs = 0;               // keep trying while the source is not there yet
  bool shared = false;                  // through the out-of-process server instead of an in-process monitor
  bool retry = false;                   // a live stream that ends: wait for the source to come back
  bool help = false;
  bool version = false;
};

// nullopt with *why for a command line that cannot be run. Folders are made absolute; a source or folder
// holding a comma is refused, because the monitor reads options after the first comma of the name.
std::optional<TailOptions> ParseTailOptions(const std::vector<std::string>& args, std::string* why);

// The source argument Connect receives: the name plus the record ("NAME,0,FOLDER") or playback
// ("NAME,1,FOLDER,N") options.
std::u16string ConnectSource(const TailOptions& options);

extern const char kTailUsage[];

// The options that take a value, which may also be written --opt=value.
extern const std::span<const std::string_view> kTailValueOptions;

}  // namespace kel::tools
