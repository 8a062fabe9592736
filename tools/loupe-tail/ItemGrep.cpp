/*
 * Compiles the pattern once, then tries it on an item's description and function name, where the
 * first hit decides and a field that was never set cannot match.
 */
#include "tools/loupe-tail/ItemGrep.h"

#include "platform/win/Text.h"

namespace kel::tools {

ItemGrep::ItemGrep(const std::string& pattern, GrepCase matchCase) {
  int flags = REG_EXTENDED | REG_NOSUB | (matchCase == GrepCase::Ignored ? REG_ICASE : 0);
  int error = regcomp(&regex_, pattern.c_str(), flags);
  compiled_ = error == 0;
  if (!compiled_) {
    char text[256];
    regerror(error, &regex_, text, sizeof text);
    why_ = "--grep '" + pattern + "': " + text;
  }
}

ItemGrep::~ItemGrep() {
  // After a failed regcomp there is no compiled pattern to free.
  if (compiled_) regfree(&regex_);
}

bool ItemGrep::Matches(const ItemFields& item) const {
  for (const auto* field : {&item.description, &item.functionName}) {
    if (*field && regexec(&regex_, ToUtf8(**field).c_str(), 0, nullptr, 0) == 0) return true;
  }
  return false;
}

}  // namespace kel::tools
