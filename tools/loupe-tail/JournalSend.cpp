// The one file of loupe-tail that includes sd-journal.
#include <sys/socket.h>
#include <sys/stat.h>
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

std::string JournalProblem() {
  constexpr const char* kSocket = "/run/systemd/journal/socket";
  struct stat st {};
  if (::stat(kSocket, &st) == 0 && S_ISSOCK(st.st_mode)) return std::string();
  return std::string("this machine has no journal to send to (") + kSocket +
         " is not there: systemd-journald is not running); --journal-export writes the entries for "
         "systemd-journal-remote instead";
}

}  // namespace kel::tools
