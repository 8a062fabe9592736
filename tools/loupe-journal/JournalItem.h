#pragma once
// A journal entry as a log item, within one data-pipe message:
//
//   MESSAGE                          Description
//   PRIORITY                         Severity (tools/cli/JournalPriority.h)
//   SYSLOG_FACILITY                  Category (0 when absent)
//   SYSLOG_IDENTIFIER (else _COMM)   FunctionName, "IDENTIFIER::CODE_FUNC" when the entry names its function
//   CODE_FILE, CODE_LINE             FileName, LineNumber
//   the entry's time                 Time (local)
//   every other field                a named parameter with its text, the program's own fields first, then the
//                                    journal's trusted ones (_PID, _UID, _HOSTNAME, _SYSTEMD_UNIT, ... first)
//
// A value that is not plain text (not UTF-8, or holding NUL or other control bytes than tab and line breaks)
// is carried escaped the way the tools print text (\xNN). What does not fit the message is cut with a mark
// ("…") when a useful part fits, else left out; the parameter "Omitted" then counts the fields left out.
#include <cstdint>
#include <string_view>

#include "outside/KelLoupeLogItem/CoKelLoupeLogItem.h"
#include "tools/loupe-journal/Journal.h"

namespace kel::tools {

struct JournalItemFit {
  int omitted = 0;  // fields not carried
  int cut = 0;      // fields carried with their end cut off
};

JournalItemFit FillJournalItem(logitem::CoKelLoupeLogItem* item, const JournalEntry& entry, std::u16string_view source);

// The text a field's bytes are shown as: themselves when they are plain text, else escaped.
std::u16string JournalValueText(std::string_view bytes);

}  // namespace kel::tools
