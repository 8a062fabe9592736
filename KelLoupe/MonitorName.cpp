/*
 * Splits a monitor's name into server, source and options text, then turns these into a mode and a
 * log path. In record mode that path ends in an underscore. The reader appends "0" to it and later
 * swaps the number after the underscore as it moves from file to file.
 */
#include "KelLoupe/MonitorName.h"

#include "platform/com/HResult.h"
#include "platform/win/Text.h"
#include "protocol/LoupePipeNames.h"

namespace kel::loupe {

MonitorName ParseMonitorName(std::u16string_view name) {
  std::size_t colon = name.find(u':');
  std::u16string_view rest = colon == std::u16string_view::npos ? name : name.substr(colon + 1);
  if (rest.starts_with(u"//") || rest.starts_with(u"\\\\")) rest.remove_prefix(2);

  MonitorName result;
  // Only the first comma ends the name, so "srv/src,1,/logs,3" leaves "1,/logs,3" as options.
  std::size_t comma = rest.find(u',');
  std::u16string_view head = rest.substr(0, comma);
  if (comma != std::u16string_view::npos) result.options = std::u16string(rest.substr(comma + 1));

  std::size_t split = head.find(u'/');
  if (split == std::u16string_view::npos) split = head.find(u'\\');
  if (split == std::u16string_view::npos) {
    result.source = head;
  } else {
    result.server = head.substr(0, split);
    result.source = head.substr(split + 1);
  }
  if (result.server.empty()) result.server = u".";
  return result;
}

namespace {
std::u16string JoinFolder(std::u16string_view folder) {
  std::u16string path(folder);
  if (path.empty() || path.back() != u'/') path += u'/';
  return path;
}
}  // namespace

HRESULT ReadMonitorOptions(std::u16string_view server, std::u16string_view source,
                           const std::optional<std::u16string>& options, MonitorOptions* out) {
  *out = MonitorOptions{};
  if (!options) return S_OK;
  const std::u16string& o = *options;
  std::u16string path;
  std::size_t c = o.find(u',');
  if (c != std::u16string::npos) {
    long mode = wcstol(o.substr(0, c).c_str(), nullptr, 10);
    if (mode == 0) {
      out->mode = MonitorMode::Record;
      path = JoinFolder(std::u16string_view(o).substr(c + 1));
    } else if (mode == 1) {
      // Splitting at the last comma lets the folder hold commas: "1,/logs,3" gives "/logs/" and
      // suffix "3". With a single comma the suffix is missing.
      std::size_t d = o.rfind(u',');
      if (d == c) return E_INVALIDARG;
      out->mode = MonitorMode::Playback;
      path = JoinFolder(std::u16string_view(o).substr(c + 1, d - c - 1));
      out->playbackSuffix = o.substr(d + 1);
    }
  }
  path += RecordFileServer(server);
  path += u'_';
  path += source;
  path += u'_';
  if (out->mode == MonitorMode::Playback) path += out->playbackSuffix;
  out->logPath = std::move(path);
  return S_OK;
}

std::u16string RecordFileName(std::u16string_view logPath, int fileNumber) {
  // The last underscore is used because server and source may contain some: "/logs/srv_src_0" with
  // 3 becomes "/logs/srv_src_3".
  std::size_t underscore = logPath.rfind(u'_');
  std::u16string name(logPath.substr(0, underscore == std::u16string_view::npos ? 0 : underscore + 1));
  return name + kel::FormatW(u"%d", fileNumber);
}

int NextRecordFileNumber(int fileNumber) {
  // Runs 0, 3, up to 21, then 24 wraps to 0, so eight names are reused and old recordings
  // overwritten.
  fileNumber += 3;
  return fileNumber > 21 ? 0 : fileNumber;
}

}  // namespace kel::loupe
