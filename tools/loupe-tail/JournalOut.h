#pragma once
// loupe-tail's items as journal entries: --to-journal sends them to this machine's journal, --journal-export
// writes them in the Journal Export Format that systemd-journal-remote reads (from a file, stdin or HTTP).
//
//   MESSAGE              Description         PRIORITY            from Severity (tools/cli/JournalPriority.h)
//   SYSLOG_IDENTIFIER    Source              CODE_FILE/LINE/FUNC FileName, LineNumber, FunctionName
//   LOUPE_SERVER, LOUPE_SOURCE, LOUPE_SEVERITY, LOUPE_CATEGORY, LOUPE_CODE     the item's own values
//   LOUPE_PARAM_<NAME>   each parameter's text; NAME upper-cased, other characters than A-Z and 0-9 as "_"
//   LOUPE_SKIPPED        on a "Skipped N items" status item: N, so a loss shows in the journal too
// Empty texts are left out. The export carries the item's time as the entry's (__REALTIME_TIMESTAMP).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/loupe-tail/ItemFields.h"

namespace kel::tools {

struct JournalField {
  std::string name;
  std::string value;
};

std::vector<JournalField> JournalFieldsOf(const ItemFields& item);

// One entry of the export format, its empty line included: a value holding a line feed (or any byte the text
// form cannot carry) goes in the binary form.
std::string JournalExportEntry(const std::vector<JournalField>& fields, std::optional<std::uint64_t> realtimeUsec);

// Sends one entry to this machine's journal: 0, or a negative errno.
int SendToJournal(const std::vector<JournalField>& fields);
// Whether this machine's journal takes entries (its socket is there): the library drops entries without a
// word where it is not, so the tool asks first. Empty, or why not for a person.
std::string JournalProblem();

}  // namespace kel::tools
