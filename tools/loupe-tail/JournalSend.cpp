// The one file of loupe-tail that includes sd-journal.
#include <sys/uio.h>

// The entry names the item's own place in its code, not this file's.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include "tools/loupe-tail/JournalOut.h"

namespace kel::tools {

int SendToJournal(const std::vector<JournalField>& fields) {
  std::vector<std::string> lines;
  lines.reserve(fields.size());
  std::vector<iovec> parts;
  parts.reserve(fields.size());
  for (const JournalField& f : fields) {
    lines.push_back(f.name + "=" + f.value);
    parts.push_back(iovec{lines.back().data(), lines.back().size()});
  }
  return sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
}

}  // namespace kel::tools
