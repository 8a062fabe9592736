#pragma once
// How the journal's syslog priorities and the kit's severities meet, both ways (loupe-journal reads the
// journal, loupe-tail --to-journal and --journal-export write it):
//
//   PRIORITY                          Severity            Severity     PRIORITY
//   0 emerg, 1 alert, 2 crit, 3 err   3 (error)           3 and above  3 err
//   4 warning                         2 (warning)         2            4 warning
//   5 notice, 6 info                  1 (information)     1            6 info
//   7 debug                           0                   0 and below  7 debug
//
// An entry without a readable PRIORITY counts as info, as the journal's own readers take it.
#include <cstdint>
#include <string_view>

namespace kel::cli {

std::int16_t SeverityOfPriority(std::string_view priority);
int PriorityOfSeverity(std::int16_t severity);

}  // namespace kel::cli
