/*
 * Turns the arguments of one command line into a LogCommand, or into no value plus a reason.
 * ParseLogCommand works in two passes: the first reads the options before the method, then the
 * method's name picks how the remaining arguments are read. An item gets a second loop with its
 * own options. Numbers go through ParseNumber and ParseCode, except the rate, and text is
 * converted to UTF-16 as it is stored. The reason in *why is written only on failure, so callers
 * should read it only when no value came back.
 */
#include "tools/loupe-log/LogCommand.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/win/Text.h"

namespace kel::tools {
namespace {

// Decimal, or hexadecimal after 0x; the whole text, within T's range.
template <class T>
bool ParseNumber(std::string_view text, T* out, int base = 10) {
  // from_chars knows no 0x prefix, so it is taken off first. A bare "0x" leaves empty text, which
  // is refused.
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  // from_chars stops at the first character it cannot use, so "12x" ends early and is caught by
  // comparing end. A value outside T's range sets ec, and *out then keeps what it held.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// A 32-bit code, taken as its 32 bits however it is written: decimal from -2147483648 to 4294967295, or 0x
// hexadecimal up to 0xFFFFFFFF (message codes are written that way).
bool ParseCode(std::string_view text, LONG* out) {
  // 64 bits hold both the signed and the unsigned 32-bit range, so one parse serves both
  // spellings.
  std::int64_t value = 0;
  bool hex = text.starts_with("0x") || text.starts_with("0X");
  // With the prefix gone, "0x-1" would parse as -1, hence the separate test for a negative
  // hexadecimal value. Decimal 4294967295 passes and becomes 0xFFFFFFFF, the same LONG as -1.
  if (!ParseNumber(text, &value, hex ? 16 : 10) || value < INT32_MIN || value > UINT32_MAX || (hex && value < 0))
    return false;
  *out = static_cast<LONG>(static_cast<std::uint32_t>(value));
  return true;
}

// ParseLogCommand compares whole arguments and knows only the two-word form, so --opt=VALUE has to
// be split before it gets there. An option that takes a value belongs both here and in the parser.
constexpr std::string_view kValueOptions[] = {"--repeat", "--rate", "--sev",  "--cat",  "--code",
                                              "--code32", "--function", "--file", "--line", "--param"};

}  // namespace

extern const std::span<const std::string_view> kLogValueOptions = kValueOptions;

extern const char kLogUsage[] =
    "usage: loupe-log [--repeat N] [--rate R] message TEXT\n"
    "       loupe-log [--repeat N] [--rate R] param CODE TEXT PARAM\n"
    "       loupe-log [--repeat N] [--rate R] item [item options] TEXT\n"
    "Calls the test logger LoupeLogger.LoupeLogger (started on demand through the session bus) late-bound,\n"
    "as a script would: LogMessage(TEXT), LogMsgParam(CODE, TEXT, PARAM) or LogItem(a log item described as\n"
    "TEXT). Its records appear on the log source LoupeLogger: watch them with 'loupe-tail LoupeLogger'.\n"
    "  --repeat N           make the call N times (default 1)\n"
    "  --rate R             at about R calls a second (default: as fast as the server answers)\n"
    "Item options:\n"
    "  --sev N  --cat N  --code N      Severity, Category and Code (16-bit numbers)\n"
    "  --code32 HEX                    Code32, hexadecimal (0x optional)\n"
    "  --function F  --file F  --line N\n"
    "  --param NAME=VALUE              a parameter (repeatable), its value a string\n"
    "  --help  --version\n"
    "CODE is any 32-bit number, decimal (-1, 4294967295) or 0x hexadecimal. Options that take a value take\n"
    "it as --opt VALUE or --opt=VALUE. Exit status: 0 done, 1 a failed call, 2 usage or the logger cannot be\n"
    "created, 130 Ctrl-C; a failure is one line with the HRESULT in hex and words.\n";

const char16_t* MethodName(LogMethod method) {
  switch (method) {
    case LogMethod::Message: return u"LogMessage";
    case LogMethod::Param: return u"LogMsgParam";
    case LogMethod::Item: return u"LogItem";
  }
  return u"";
}

std::optional<LogCommand> ParseLogCommand(const std::vector<std::string>& args, std::string* why) {
  LogCommand c;
  std::size_t i = 0;
  // Takes the argument after the option, even one that starts with "--", and leaves i on it, so
  // the loop's own ++i then steps past it.
  auto value = [&](const std::string& option, std::string* out) {
    if (i + 1 >= args.size()) return *why = option + " needs a value", false;
    *out = args[++i];
    return true;
  };
  std::string v;
  // The first argument that is not an option ends this loop. After the method, "--repeat" is
  // therefore plain text to message and an unknown option to item.
  for (; i < args.size() && (args[i].starts_with("--") || args[i] == "-h"); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Returns at once, so arguments after --help are not checked and no method is required.
      c.help = true;
      return c;
    } else if (arg == "--version") {
      c.version = true;
      return c;
    } else if (arg == "--repeat") {
      if (!value(arg, &v)) return std::nullopt;
      if (!ParseNumber(v, &c.repeat) || c.repeat == 0) return *why = "--repeat needs a number above 0", std::nullopt;
    } else if (arg == "--rate") {
      if (!value(arg, &v)) return std::nullopt;
      double rate = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), rate);
      // from_chars accepts "nan" and "inf". NaN fails every comparison, so !(rate > 0) catches it
      // where rate <= 0 would not; isfinite catches infinity.
      if (ec != std::errc() || end != v.data() + v.size() || !(rate > 0) || !std::isfinite(rate)) {
        return *why = "--rate needs a number of calls per second above 0", std::nullopt;
      }
      c.rate = rate;
    } else {
      return *why = "unknown option " + arg, std::nullopt;
    }
  }
  if (i >= args.size()) return *why = "no method: message, param or item", std::nullopt;
  const std::string method = args[i++];
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  if (method == "message") {
    if (rest.size() != 1) return *why = "message takes one TEXT", std::nullopt;
    c.method = LogMethod::Message;
    c.text = ToUtf16(rest[0]);
    return c;
  }
  if (method == "param") {
    if (rest.size() != 3) return *why = "param takes CODE TEXT PARAM", std::nullopt;
    c.method = LogMethod::Param;
    if (!ParseCode(rest[0], &c.code)) return *why = "CODE must be a 32-bit number: " + rest[0], std::nullopt;
    c.text = ToUtf16(rest[1]);
    c.param = ToUtf16(rest[2]);
    return c;
  }
  if (method != "item") return *why = "unknown method " + method + ": message, param or item", std::nullopt;

  c.method = LogMethod::Item;
  LogItemSpec& item = c.item;
  // Optional, so that an empty TEXT, which is allowed, differs from a missing one.
  std::optional<std::string> text;
  // i now indexes rest, not args. Inside this loop values must come from itemValue, because the
  // value lambda above would read args with the wrong index.
  for (i = 0; i < rest.size(); ++i) {
    const std::string& arg = rest[i];
    auto itemValue = [&](std::string* out) {
      if (i + 1 >= rest.size()) return *why = arg + " needs a value", false;
      *out = rest[++i];
      return true;
    };
    auto shortNumber = [&](SHORT* out) {
      if (!itemValue(&v)) return false;
      // SHORT bounds the range: -7 is accepted, 40000 is refused because it exceeds 32767.
      if (!ParseNumber(v, out)) return *why = arg + " needs a 16-bit number: " + v, false;
      return true;
    };
    if (arg == "--sev") {
      if (!shortNumber(&item.severity)) return std::nullopt;
    } else if (arg == "--cat") {
      if (!shortNumber(&item.category)) return std::nullopt;
    } else if (arg == "--code") {
      if (!shortNumber(&item.code)) return std::nullopt;
    } else if (arg == "--code32") {
      std::uint32_t bits = 0;
      if (!itemValue(&v)) return std::nullopt;
      // Read as base 16 even without a prefix, so "10" means 16. Parsing into an unsigned type
      // lets 80001035 fit and refuses a minus sign; the cast then keeps the bits.
      if (!ParseNumber(v, &bits, 16)) return *why = "--code32 needs a 32-bit hexadecimal number: " + v, std::nullopt;
      item.code32 = static_cast<LONG>(bits);
    } else if (arg == "--function") {
      if (!itemValue(&v)) return std::nullopt;
      item.function = ToUtf16(v);
    } else if (arg == "--file") {
      if (!itemValue(&v)) return std::nullopt;
      item.file = ToUtf16(v);
    } else if (arg == "--line") {
      if (!itemValue(&v)) return std::nullopt;
      if (!ParseNumber(v, &item.line)) return *why = "--line needs a 32-bit number: " + v, std::nullopt;
    } else if (arg == "--param") {
      if (!itemValue(&v)) return std::nullopt;
      std::size_t equals = v.find('=');
      // The first '=' splits, so "Eq=a=b" gives Eq and "a=b", and "Empty=" gives an empty value. A
      // name must have at least one character. Repeated names are all kept, in order.
      if (equals == std::string::npos || equals == 0) return *why = "--param needs NAME=VALUE: " + v, std::nullopt;
      item.parameters.emplace_back(ToUtf16(v.substr(0, equals)), ToUtf16(v.substr(equals + 1)));
    } else if (arg.starts_with("--")) {
      return *why = "unknown item option " + arg, std::nullopt;
    } else if (text) {
      return *why = "item takes one TEXT after its options", std::nullopt;
    } else {
      text = arg;
    }
  }
  if (!text) return *why = "item needs a TEXT", std::nullopt;
  c.text = ToUtf16(*text);
  return c;
}

}  // namespace kel::tools
