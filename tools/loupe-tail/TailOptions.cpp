/*
 * Turns loupe-tail's arguments into a TailOptions, or into nullopt with the reason in *why.
 * ParseTailOptions walks the arguments once, checks values as it meets them, then the rules
 * between options, and last splits the positional argument into server and source. ConnectSource
 * later joins the source with the record or playback options, separated by commas, which is why a
 * comma is refused in source and folder names here.
 */
#include "tools/loupe-tail/TailOptions.h"

#include <charconv>
#include <filesystem>

#include "platform/win/Text.h"
#include "tools/cli/TimeBound.h"

namespace kel::tools {
namespace {

// The whole text must be the number: from_chars stops at the first foreign character, so "5x"
// fails on the end check. It takes no leading blank or plus sign, reports a value too large for T
// as an error, and refuses a minus sign when T is unsigned.
template <class T>
bool ParseInteger(std::string_view text, T* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The folder need not exist. Resolving it here ties a relative name to the tool's own current
// directory, whichever process opens it later.
std::optional<std::string> AbsoluteFolder(const std::string& folder, std::string* why) {
  // The comma operator stores the reason first and then yields nullopt as the result; the returns
  // below use the same form.
  if (folder.empty()) return *why = "a folder is needed", std::nullopt;
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(folder, ec);
  if (ec) return *why = "cannot resolve folder " + folder, std::nullopt;
  // Normalising works on the text alone, without following links, and keeps a trailing slash, so
  // "/tmp/x/../rec/" becomes "/tmp/rec/" and the loop then makes it "/tmp/rec". The size check
  // keeps "/" itself.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // Tested on the resolved path, so a comma in the current directory refuses a relative folder
  // too.
  if (text.find(',') != std::string::npos) return *why = "a folder name cannot hold ','", std::nullopt;
  return text;
}

// Keep in step with the branches of ParseTailOptions that call value(). The parser itself compares
// whole arguments and knows only the two-argument form, so "--count=5" has to be split before it
// gets there.
constexpr std::string_view kValueOptions[] = {"--color",      "--filter", "--count",  "--timeout", "--wait-source",
                                              "--in-process", "--record", "--play",   "--send",    "--since",
                                              "--until",      "--grep"};

}  // namespace

extern const std::span<const std::string_view> kTailValueOptions = kValueOptions;

// Written by hand, not derived from the parser: an option or default changed there has to be
// changed here too. Without --timeout the parser leaves timeoutMs empty and does not fill in the
// 5000.
extern const char kTailUsage[] =
    "usage: loupe-tail [options] [SERVER/]SOURCE\n"
    "Watches a log source through the KelLoupe.Poll adapter and prints each item as it arrives.\n"
    "  --json               one JSON object per item, with every property\n"
    "  --csv                the viewer's CSV columns, header first\n"
    "  --to-journal         send each item to this machine's journal (MESSAGE, PRIORITY, LOUPE_* fields);\n"
    "                       prints nothing\n"
    "  --journal-export     write each item in the Journal Export Format, for systemd-journal-remote\n"
    "  --color WHEN         colour text lines by severity: auto (default: on a terminal, unless NO_COLOR\n"
    "                       is set), always or never\n"
    "  --filter TEXT        the monitor's filter, e.g. 'Sev=1,2;Cat=7', 'Sev=2-5;Code!=100' (see the manual);\n"
    "                       a clause the monitor reads otherwise than it looks is named on stderr\n"
    "  --count N            stop after N items\n"
    "  --since TIME         show only items from TIME on; --until TIME: end at the first item after TIME.\n"
    "                       TIME is 'YYYY-MM-DD HH:MM[:SS]', 'YYYY-MM-DD', 'HH:MM[:SS]' (today), now,\n"
    "                       today, yesterday, or a span before now such as -10min, -2h, -1d\n"
    "  --grep REGEX         show only items whose description or function matches the extended regular\n"
    "                       expression REGEX; -i, --ignore-case: without regard to case\n"
    "  --timeout MS         fail (exit 1) when no item arrives within MS milliseconds; with --send, when\n"
    "                       no reply arrives within MS milliseconds (default 5000; with --shared the server\n"
    "                       gives up on the source after 5000)\n"
    "  --record FOLDER      let the monitor record the raw stream into FOLDER (prints nothing); refuses\n"
    "                       when FOLDER holds a recording of the source already\n"
    "  --overwrite          let --record replace an earlier recording of the source\n"
    "  --play FOLDER,N      play back the recorded file number N from FOLDER\n"
    "  --send N:TEXT        send control command N with TEXT, print the reply and result, and end\n"
    "  --in-process FLAG    1 (default): bind \"KelLoupeDll:\"; 0: bind \"KelLoupe:\"\n"
    "  --wait-source MS     keep trying for MS milliseconds while the source is not running yet\n"
    "  --retry              when the live stream ends, wait for the source to come back and go on watching\n"
    "                       (one line on stderr at each gap); a remote host that cannot be reached is tried\n"
    "                       again after a pause growing from 1 to 30 seconds; not with --record or --play\n"
    "  --shared             watch through the shared out-of-process server (KelLoupe.KelLoupeOutOfProcServer),\n"
    "                       which any number of watchers share one pipe of; not with --record or --play\n"
    "  --version            print the version and end\n"
    "Options that take a value take it as --opt VALUE or --opt=VALUE.\n"
    "Exit status: 0 done (count reached, or the end of a played file), 1 time-out, a failed command or output\n"
    "that cannot be written, 2 usage or the source cannot be watched, 3 the live stream ended (the source\n"
    "closed, refused or dropped the monitor) or the recording failed, 130 Ctrl-C (SIGTERM: 0); the reason\n"
    "goes to stderr.\n";

// The first error ends the parse. A repeated option overwrites its earlier value, but output forms
// are counted, so even the same one given twice is refused.
std::optional<TailOptions> ParseTailOptions(const std::vector<std::string>& args, std::string* why) {
  TailOptions o;
  std::optional<std::string> target;
  int formats = 0;  // --json, --csv, --to-journal, --journal-export: one at most
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next argument whatever it looks like, so "--timeout -5" reaches the number check
    // instead of being read as an option. Moving i on keeps the loop from seeing the value again.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return *why = arg + " needs a value", false;
      *out = args[++i];
      return true;
    };
    std::string v;
    if (arg == "--json") {
      ++formats;
      o.format = OutputFormat::Json;
    } else if (arg == "--csv") {
      ++formats;
      o.format = OutputFormat::Csv;
    } else if (arg == "--to-journal") {
      ++formats;
      o.format = OutputFormat::Journal;
    } else if (arg == "--journal-export") {
      ++formats;
      o.format = OutputFormat::JournalExport;
    } else if (arg == "--color") {
      if (!value(&v)) return std::nullopt;
      auto mode = cli::ParseColorMode(v);
      if (!mode) return *why = "--color needs auto, always or never", std::nullopt;
      o.color = *mode;
    } else if (arg == "--filter") {
      if (!value(&v)) return std::nullopt;
      o.filter = kel::ToUtf16(v);
    } else if (arg == "--since" || arg == "--until") {
      if (!value(&v)) return std::nullopt;
      auto bound = cli::ParseTimeBound(v, win::CurrentDate(), why);
      // The right side is built before the assignment, so the reason already in *why survives
      // behind the option's name.
      if (!bound) return *why = arg + ": " + *why, std::nullopt;
      (arg == "--since" ? o.since : o.until) = bound;
    } else if (arg == "--grep") {
      if (!value(&v)) return std::nullopt;
      o.grep = v;
    } else if (arg == "-i" || arg == "--ignore-case") {
      o.grepCase = GrepCase::Ignored;
    } else if (arg == "--count") {
      if (!value(&v)) return std::nullopt;
      // 0 is refused because TailOptions uses it for "no limit".
      if (!ParseInteger(v, &o.count) || o.count == 0) return *why = "--count needs a number above 0", std::nullopt;
    } else if (arg == "--timeout") {
      // Parsed into a local first, so timeoutMs is set only by a valid number.
      DWORD ms = 0;
      if (!value(&v)) return std::nullopt;
      if (!ParseInteger(v, &ms) || ms == 0) return *why = "--timeout needs milliseconds above 0", std::nullopt;
      o.timeoutMs = ms;
    } else if (arg == "--wait-source") {
      if (!value(&v)) return std::nullopt;
      if (!ParseInteger(v, &o.waitSourceMs)) return *why = "--wait-source needs milliseconds", std::nullopt;
    } else if (arg == "--shared") {
      o.shared = true;
    } else if (arg == "--retry") {
      o.retry = true;
    } else if (arg == "--overwrite") {
      o.overwrite = true;
    } else if (arg == "--in-process") {
      if (!value(&v)) return std::nullopt;
      if (!ParseInteger(v, &o.inProcess)) return *why = "--in-process needs a number", std::nullopt;
    } else if (arg == "--record") {
      if (!value(&v)) return std::nullopt;
      o.recordFolder = AbsoluteFolder(v, why);
      if (!o.recordFolder) return std::nullopt;
    } else if (arg == "--play") {
      if (!value(&v)) return std::nullopt;
      // The last comma splits, since the number stands at the end: "/tmp/a,b,3" gives file 3 and
      // the folder "/tmp/a,b", which AbsoluteFolder then refuses for its comma.
      std::size_t comma = v.rfind(',');
      if (comma == std::string::npos || !ParseInteger(std::string_view(v).substr(comma + 1), &o.playFile) ||
          o.playFile < 0) {
        return *why = "--play needs FOLDER,N with a file number N", std::nullopt;
      }
      o.playFolder = AbsoluteFolder(v.substr(0, comma), why);
      if (!o.playFolder) return std::nullopt;
    } else if (arg == "--send") {
      if (!value(&v)) return std::nullopt;
      // The first colon splits, so the text may hold more of them: "7:a:b" is command 7 with
      // "a:b".
      std::size_t colon = v.find(':');
      LONG command = 0;
      if (colon == std::string::npos || !ParseInteger(std::string_view(v).substr(0, colon), &command)) {
        return *why = "--send needs N:TEXT with a command number N", std::nullopt;
      }
      o.sendCommand = command;
      o.sendText = kel::ToUtf16(v.substr(colon + 1));
    } else if (arg == "-h" || arg == "--help") {
      // Returns at once, before the source and the combinations are checked, so --help works
      // alone. Callers must look at help and version before using source.
      o.help = true;
      return o;
    } else if (arg == "--version") {
      o.version = true;
      // A lone "-" is not an option and falls through to be taken as the source name.
      return o;
    } else if (arg.starts_with("-") && arg != "-") {
      return *why = "unknown option " + arg, std::nullopt;
    } else if (target) {
      return *why = "one source only", std::nullopt;
    } else {
      target = arg;
    }
  }
  // Rules between options wait until the loop is done, so they hold in whatever order the options
  // were given.
  if (!target || target->empty()) return *why = "a source is needed", std::nullopt;
  if (o.recordFolder && o.playFolder) return *why = "--record and --play exclude each other", std::nullopt;
  if (o.overwrite && !o.recordFolder) return *why = "--overwrite goes with --record", std::nullopt;
  if (o.shared && (o.recordFolder || o.playFolder))
    return *why = "--shared watches live sources only: not with --record or --play", std::nullopt;
  if (o.retry && (o.recordFolder || o.playFolder))
    return *why = "--retry watches live sources only: not with --record or --play", std::nullopt;
  if (formats > 1) {
    return *why = "--json, --csv, --to-journal and --journal-export exclude each other", std::nullopt;
  }
  if (o.since && o.until && *o.since > *o.until) return *why = "--since is after --until", std::nullopt;
  if (o.grepCase == GrepCase::Ignored && !o.grep) return *why = "-i goes with --grep", std::nullopt;
  if (o.grep) {
    // Compiled here only to refuse a bad expression before any watching starts; TailOptions keeps
    // the text, not the compiled form.
    if (ItemGrep grep(*o.grep, o.grepCase); !grep.Ok()) return *why = grep.Why(), std::nullopt;
  }
  // Checked before the split, so a comma in the server part is refused as well.
  if (target->find(',') != std::string::npos) return *why = "a source name cannot hold ','", std::nullopt;
  // Only the first slash separates: "host/a/b" is source "a/b" on "host", and "/App" has an empty
  // server, which becomes ".".
  std::size_t slash = target->find('/');
  if (slash != std::string::npos) {
    o.server = kel::ToUtf16(target->substr(0, slash));
    if (o.server.empty()) o.server = u".";
    target->erase(0, slash + 1);
  }
  // Needed a second time: "host/" is not empty until its server part has been cut off.
  if (target->empty()) return *why = "a source is needed", std::nullopt;
  o.source = kel::ToUtf16(*target);
  return o;
}

// For App with folder /tmp/rec and file 3, playback gives "App,1,/tmp/rec,3" and recording
// "App,0,/tmp/rec". The parser lets only one of the two folders through; with both set, both
// suffixes would be appended.
std::u16string ConnectSource(const TailOptions& o) {
  std::u16string source = o.source;
  if (o.recordFolder) source += u",0," + kel::ToUtf16(*o.recordFolder);
  if (o.playFolder) source += u",1," + kel::ToUtf16(*o.playFolder) + u"," + kel::ToUtf16(std::to_string(o.playFile));
  return source;
}

}  // namespace kel::tools
