/*
 * Maps between journal priorities and severities; the way back is lossy, so priority 5 becomes
 * severity 1 and returns as 6.
 */
#include "tools/cli/JournalPriority.h"

namespace kel::cli {

std::int16_t SeverityOfPriority(std::string_view priority) {
  // Exactly one digit is accepted: "", "10" and "8" all give 1.
  if (priority.size() != 1 || priority[0] < '0' || priority[0] > '7') return 1;
  switch (priority[0] - '0') {
    case 0:
    case 1:
    case 2:
    case 3:
      return 3;
    case 4:
      return 2;
    case 5:
    case 6:
      return 1;
    default:
      return 0;
  }
}

int PriorityOfSeverity(std::int16_t severity) {
  if (severity >= 3) return 3;
  if (severity == 2) return 4;
  if (severity == 1) return 6;
  return 7;
}

}  // namespace kel::cli
