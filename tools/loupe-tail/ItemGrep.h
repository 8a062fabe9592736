#pragma once
// --grep: a POSIX extended regular expression (as grep -E reads it) matched against an item's description and
// function name, in their UTF-8 form; with -i without regard to case.
#include <regex.h>

#include <string>
#include <string_view>

#include "tools/loupe-tail/ItemFields.h"

namespace kel::tools {

enum class GrepCase { Sensitive, Ignored };

class ItemGrep {
 public:
  // Check Ok() (and Why() when it is not) before matching.
  ItemGrep(const std::string& pattern, GrepCase matchCase);
  ~ItemGrep();
  ItemGrep(const ItemGrep&) = delete;
  ItemGrep& operator=(const ItemGrep&) = delete;

  bool Ok() const { return compiled_; }
  const std::string& Why() const { return why_; }
  bool Matches(const ItemFields& item) const;

 private:
  regex_t regex_{};
  bool compiled_ = false;
  std::string why_;
};

}  // namespace kel::tools
