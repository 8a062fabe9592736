#pragma once
// The system journal, read through sd-journal: the one file of the kit that includes it (Journal.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct sd_journal sd_journal;  // sd-journal's own handle, declared as its header does

namespace kel::tools {

// One journal entry: its fields in the order the journal gives them, values as the bytes stored.
struct JournalEntry {
  std::uint64_t realtimeUsec = 0;  // microseconds since 1970, UTC
  std::vector<std::pair<std::string, std::string>> fields;

  const std::string* Find(std::string_view name) const;
};

// Where to read: the journal of this machine (the files this user may read), a folder of journal files, or
// files named one by one.
struct JournalPlace {
  std::string directory;
  std::vector<std::string> files;
};

class JournalReader {
 public:
  JournalReader() = default;
  ~JournalReader();
  JournalReader(const JournalReader&) = delete;
  JournalReader& operator=(const JournalReader&) = delete;

  // 0 or a negative errno; why() then says, for a person, what could not be opened.
  int Open(const JournalPlace& place);
  const std::string& Why() const { return why_; }

  // "FIELD=VALUE": matches of one field are alternatives, of different fields all must hold; Disjunction()
  // starts a new alternative group (the way --priority offers several levels).
  int AddMatch(const std::string& fieldEqualsValue);
  int AddDisjunction();
  int AddConjunction();

  // Where reading begins: the start, the end, or the first entry at or after a time.
  int SeekHead();
  int SeekTail();
  // Just after the last entry there is now: Next() then gives only entries that arrive later.
  int SeekAfterLast();
  int SeekRealtime(std::uint64_t usec);
  // Moves back over the last n entries (after SeekTail), so that the next Next() gives the first of them.
  int SkipBack(std::uint64_t n);

  // The next entry, or nothing at the end for now (a negative errno in *error when reading failed).
  std::optional<JournalEntry> Next(int* error);

  // A descriptor that becomes readable when the journal changed, and what to call after it did.
  int ChangeFd();
  void Processed();

 private:
  ::sd_journal* journal_ = nullptr;
  std::string why_;
  bool currentPending_ = false;  // SkipBack left the reader on an entry not read yet
};

}  // namespace kel::tools
