/*
 * Wraps one sd-journal handle from opening to closing and copies its entries out as name and value
 * pairs. Open must succeed before the other reader calls, which pass the handle on unchecked.
 * Matches and a seek then choose what is read and from where, and repeated Next calls step forward
 * through it.
 */
#include "tools/loupe-journal/Journal.h"

#include <systemd/sd-journal.h>

#include <algorithm>
#include <cstring>

namespace kel::tools {

// A field may occur more than once in an entry; the first one wins. The pointer leads into fields,
// so it lasts only while that vector is unchanged.
const std::string* JournalEntry::Find(std::string_view name) const {
  for (const auto& [field, value] : fields) {
    if (field == name) return &value;
  }
  return nullptr;
}

JournalReader::~JournalReader() {
  if (journal_) sd_journal_close(journal_);
}

int JournalReader::Open(const JournalPlace& place) {
  int rc = 0;
  // Named files win over a folder, and a folder over the system journal.
  if (!place.files.empty()) {
    std::vector<const char*> paths;
    for (const std::string& f : place.files) paths.push_back(f.c_str());
    paths.push_back(nullptr);
    rc = sd_journal_open_files(&journal_, paths.data(), 0);
    if (rc < 0) why_ = "cannot open the journal file(s) " + place.files.front() + ": " + std::strerror(-rc);
  } else if (!place.directory.empty()) {
    rc = sd_journal_open_directory(&journal_, place.directory.c_str(), 0);
    if (rc < 0) why_ = "cannot open the journal folder " + place.directory + ": " + std::strerror(-rc);
  } else {
    rc = sd_journal_open(&journal_, SD_JOURNAL_LOCAL_ONLY);
    if (rc < 0) why_ = std::string("cannot open the system journal: ") + std::strerror(-rc);
  }
  // Keeps the destructor from closing a handle that was never opened.
  if (rc < 0) journal_ = nullptr;
  return rc;
}

int JournalReader::AddMatch(const std::string& fieldEqualsValue) {
  return sd_journal_add_match(journal_, fieldEqualsValue.data(), fieldEqualsValue.size());
}

int JournalReader::AddDisjunction() { return sd_journal_add_disjunction(journal_); }
int JournalReader::AddConjunction() { return sd_journal_add_conjunction(journal_); }
int JournalReader::SeekHead() { return sd_journal_seek_head(journal_); }
int JournalReader::SeekTail() { return sd_journal_seek_tail(journal_); }
// A step back returns 1, or 0 in an empty journal; min makes both 0 and lets a negative errno
// through.
int JournalReader::SeekAfterLast() {
  int rc = sd_journal_seek_tail(journal_);
  // The tail is a place after the end; stepping back onto the last entry makes the next step go forward.
  return rc < 0 ? rc : std::min(0, sd_journal_previous(journal_));
}

int JournalReader::SeekRealtime(std::uint64_t usec) { return sd_journal_seek_realtime_usec(journal_, usec); }

int JournalReader::SkipBack(std::uint64_t n) {
  if (n == 0) return 0;
  // The step back lands on the n-th last entry (or the first of fewer): that one is the next to read.
  int rc = sd_journal_previous_skip(journal_, n);
  if (rc < 0) return rc;
  // With 3 entries and n = 5, rc is 3 and the reader stands on the first, which Next must give
  // without stepping past it.
  currentPending_ = rc > 0;
  return 0;
}

std::optional<JournalEntry> JournalReader::Next(int* error) {
  *error = 0;
  if (!currentPending_) {
    int rc = sd_journal_next(journal_);
    // At the end rc is 0, so *error stays 0 and only a failure sets it.
    if (rc <= 0) {
      *error = rc;
      return std::nullopt;
    }
  }
  currentPending_ = false;
  int rc = 0;
  JournalEntry entry;
  if ((rc = sd_journal_get_realtime_usec(journal_, &entry.realtimeUsec)) < 0) entry.realtimeUsec = 0;
  const void* data = nullptr;
  size_t length = 0;
  SD_JOURNAL_FOREACH_DATA(journal_, data, length) {
    std::string_view raw(static_cast<const char*>(data), length);
    // Only the first '=' separates: "A=b=c" gives A and "b=c".
    std::size_t eq = raw.find('=');
    if (eq == std::string_view::npos) continue;
    entry.fields.emplace_back(std::string(raw.substr(0, eq)), std::string(raw.substr(eq + 1)));
  }
  return entry;
}

int JournalReader::ChangeFd() { return sd_journal_get_fd(journal_); }

void JournalReader::Processed() { sd_journal_process(journal_); }

}  // namespace kel::tools
