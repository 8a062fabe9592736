#pragma once
// The options of a tool that serves a log source (loupe-source, loupe-journal): how many readers it waits for
// and serves, how far each may fall behind, and what happens to one that falls further.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "outside/LogSource/LogSource.h"

namespace kel::tools {

struct ServingOptions {
  std::size_t waitReaders = 0;  // publish nothing until this many are connected
  int maxReaders = 16;
  std::size_t queue = 4096;
  logsource::Overflow overflow = logsource::Overflow::SkipItem;

  // The options it reads, each with a value (for cli::Arguments).
  static const std::span<const std::string_view> kValueOptions;
  // Their lines of a usage text.
  static const char kUsage[];

  enum class Taken { No, Yes, Refused };
  // Reads arg with its value (null: none was given) when it is one of these options; Refused with *why.
  Taken Take(const std::string& arg, const std::string* value, std::string* why);
  // Empty, or why the options cannot work together.
  std::string Conflict() const;
  logsource::LogSourceOptions SourceOptions(std::u16string_view name) const;
};

}  // namespace kel::tools
