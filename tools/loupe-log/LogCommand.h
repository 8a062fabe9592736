#pragma once
// loupe-log's command line: which LoupeLogger method to call, with what, how often and how fast.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win/WinTypes.h"

namespace kel::tools {

enum class LogMethod { Message, Param, Item };

// The log item handed to LogItem.
struct LogItemSpec {
  SHORT severity = 0;
  SHORT category = 0;
  SHORT code = 0;
  LONG code32 = 0;
  std::u16string function;
  std::u16string file;
  LONG line = 0;
  std::vector<std::pair<std::u16string, std::u16string>> parameters;  // each value a string
};

struct LogCommand {
  LogMethod method = LogMethod::Message;
  std::u16string text;   // LogMessage's text, LogMsgParam's Msg, the item's description
  LONG code = 0;         // LogMsgParam's Code
  std::u16string param;  // LogMsgParam's Param
  LogItemSpec item;
  std::uint64_t repeat = 1;
  std::optional<double> rate;  // calls per second; none: as fast as the server answers
  bool help = false;
  bool version = false;
};

// nullopt with *why for a command line that cannot be run.
std::optional<LogCommand> ParseLogCommand(const std::vector<std::string>& args, std::string* why);

// "LogMessage", "LogMsgParam", "LogItem".
const char16_t* MethodName(LogMethod method);

extern const char kLogUsage[];

// The options that take a value, which may also be written --opt=value.
extern const std::span<const std::string_view> kLogValueOptions;

}  // namespace kel::tools
