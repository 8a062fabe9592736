// loupe-journal [NAME] [options]: a log source whose items are the journal's entries as they arrive, like
// `journalctl -f`; NAME defaults to Journal. See the usage below and loupe-journal(1) for the mapping.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "outside/LogSource/LogSource.h"
#include "platform/win/Text.h"
#include "platform/win/Time.h"
#include "tools/cli/CommandLine.h"
#include "tools/cli/EndingSignals.h"
#include "tools/cli/PipeText.h"
#include "tools/cli/TerminalText.h"
#include "tools/cli/TimeBound.h"
#include "tools/loupe-journal/Journal.h"
#include "tools/loupe-journal/JournalItem.h"
#include "tools/loupe-source/ServingOptions.h"

namespace {

using namespace kel;

// Option names, defaults and exit statuses are written out by hand here, so a change in ParseArgs
// or main needs one here too.
constexpr const char kUsage[] =
    "usage: loupe-journal [NAME] [options]\n"
    "Serves the log source NAME (default Journal) whose items are journal entries as they arrive.\n"
    "  --unit U           entries of the systemd unit U (U.service when U has no suffix); again: or\n"
    "  --identifier ID    entries whose SYSLOG_IDENTIFIER is ID; again: or\n"
    "  --priority P       entries of priority P or more urgent (emerg alert crit err warning notice info\n"
    "                     debug, or 0-7), or of a range FROM..TO\n"
    "  --match FIELD=VALUE  entries with that field; the same field again: or, another field: and\n"
    "  --since TIME       from TIME on ('2027-01-04 18:22[:01]', 18:22, today, yesterday, -10min, -2h)\n"
    "  -n N               the last N entries first, then the new ones\n"
    "  --directory D      the journal files in folder D instead of this machine's journal\n"
    "  --file F           the journal file F (again for more); a folder or files start at their first entry\n"
    "  --no-follow        end at the end of the journal instead of waiting for new entries\n"
    "  --count N          end after N entries\n"
    "  --wait-readers N, --max-readers N, --queue N, --overflow skip|drop   as for loupe-source\n"
    "  --help, --version\n"
    "Mapping: MESSAGE -> Description, PRIORITY -> Severity (err and worse 3, warning 2, notice and info 1,\n"
    "debug 0), SYSLOG_FACILITY -> Category, SYSLOG_IDENTIFIER (or _COMM) and CODE_FUNC -> FunctionName,\n"
    "CODE_FILE/CODE_LINE -> FileName/LineNumber, the rest -> parameters (those that do not fit one item are\n"
    "counted in the parameter Omitted).\n"
    "Exit status: 0 done, 1 the journal or the source cannot be opened, 2 usage, 130 Ctrl-C.\n";

// The defaults describe a run without arguments: this machine's journal, served as Journal,
// followed without end.
struct Options {
  std::string name = "Journal";
  kel::tools::JournalPlace place;
  std::vector<std::string> units, identifiers, matches;
  // -1 means no priority filter; once set, priorityFrom is never above priorityTo.
  int priorityFrom = -1, priorityTo = -1;  // most urgent first: 0..3 for "err"
  std::optional<std::uint64_t> since;  // microseconds since 1970
  // Excludes since: both choose where reading starts.
  std::optional<std::uint64_t> last;
  bool follow = true;
  // 0 means no limit.
  std::uint64_t count = 0;
  tools::ServingOptions serving;
  bool help = false;
  bool version = false;
};

int Usage(const std::string& why) { return cli::UsageError("loupe-journal", why, kUsage); }

// An option listed here also needs its branch in ParseArgs. One that is missing here would get an
// empty value there, and its real value would be read as the next argument, perhaps as the source
// name.
constexpr std::string_view kOwnValueOptions[] = {"--unit",  "--identifier", "--priority", "--match", "--since",
                                                 "--lines", "--directory",  "--file",     "--count"};

std::vector<std::string_view> ValueOptions() {
  std::vector<std::string_view> all(std::begin(kOwnValueOptions), std::end(kOwnValueOptions));
  all.insert(all.end(), tools::ServingOptions::kValueOptions.begin(), tools::ServingOptions::kValueOptions.end());
  return all;
}

// The names stand in the order of their numbers, so the index is the level: "err" and "3" both
// give 3. Only an exact name or a single digit matches; "8", "03" and an empty text give -1.
int PriorityLevel(std::string_view text) {
  static constexpr const char* kNames[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
  for (int i = 0; i < 8; ++i) {
    if (text == kNames[i] || (text.size() == 1 && text[0] == '0' + i)) return i;
  }
  return -1;
}

// Leaves *out alone on failure. Zero is accepted, which for --count means no limit.
bool ParseCount(const char* text, std::uint64_t* out) {
  char* end = nullptr;
  // strtoull reports overflow only through errno and does not clear it on success, so an old error
  // would otherwise refuse a good number.
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  // strtoull takes a minus sign and wraps: "-3" would become 18446744073709551613, hence the look
  // at the first character. The test of *end refuses trailing text such as "5x".
  if (end == text || *end || errno || text[0] == '-') return false;
  *out = v;
  return true;
}

bool TakesValue(const std::string& arg) {
  if (arg == "-n") return true;
  for (std::string_view option : ValueOptions()) {
    if (arg == option) return true;
  }
  return false;
}

// Reads the arguments from left to right and stops at the first bad one, with the reason in *why.
// Repeated units, identifiers, matches and files add up; for the other options handled here the
// last value wins.
bool ParseArgs(const std::vector<std::string>& args, Options* o, std::string* why) {
  // Kept apart from o->name, which already holds the default, so that a second bare word is
  // noticed.
  bool named = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string value;
    if (TakesValue(arg)) {
      if (i + 1 >= args.size()) return *why = arg + " needs a value", false;
      // The next argument is taken whatever it looks like, so in "-n -3" the "-3" reaches
      // ParseCount and is not reported as an unknown option.
      value = args[++i];
    }
    std::uint64_t n = 0;
    // The serving options are asked first; only an argument they answer with No goes on to the
    // branches below.
    if (tools::ServingOptions::Taken taken = o->serving.Take(arg, &value, why); taken != tools::ServingOptions::Taken::No) {
      if (taken == tools::ServingOptions::Taken::Refused) return false;
    } else if (arg == "--unit") {
      // Any dot counts as a suffix: "backup" becomes "backup.service", "backup.timer" stays.
      o->units.push_back(value.find('.') == std::string::npos ? value + ".service" : value);
    } else if (arg == "--identifier") {
      o->identifiers.push_back(value);
    } else if (arg == "--match") {
      std::size_t eq = value.find('=');
      // The field name must not be empty, but the value may be: "DISK=" passes.
      if (eq == 0 || eq == std::string::npos) return *why = "--match needs FIELD=VALUE, not '" + value + "'", false;
      o->matches.push_back(value);
    } else if (arg == "--priority") {
      std::size_t dots = value.find("..");
      int from = PriorityLevel(dots == std::string::npos ? std::string_view(value) : std::string_view(value).substr(0, dots));
      // A single level reaches up to the most urgent one: "err" gives 3 and 0, stored as 0..3. A
      // range may be written either way round: "debug..warning" gives 7 and 4, stored as 4..7. An
      // open end such as "..err" is refused, because the empty text has no level.
      int to = dots == std::string::npos ? 0 : PriorityLevel(std::string_view(value).substr(dots + 2));
      if (from < 0 || to < 0) return *why = "--priority needs a level (err, warning, 3, ...) or FROM..TO, not '" + value + "'", false;
      o->priorityFrom = std::min(from, to);
      o->priorityTo = std::max(from, to);
    } else if (arg == "--since") {
      std::optional<DATE> since = cli::ParseTimeBound(value, win::CurrentDate(), why);
      if (!since) return false;
      // A time that cannot be given in microseconds since 1970 becomes 0, the start of 1970.
      o->since = cli::UnixMicroseconds(*since).value_or(0);
    } else if (arg == "-n" || arg == "--lines") {
      if (!ParseCount(value.c_str(), &n)) return *why = arg + " needs a number of entries", false;
      o->last = n;
    } else if (arg == "--directory") {
      o->place.directory = value;
    } else if (arg == "--file") {
      o->place.files.push_back(value);
    } else if (arg == "--count") {
      if (!ParseCount(value.c_str(), &o->count)) return *why = "--count needs a number", false;
    } else if (arg == "--no-follow") {
      o->follow = false;
    } else if (arg == "-h" || arg == "--help") {
      o->help = true;
      // Returns before the checks for conflicting options, so help is shown even beside options
      // that exclude each other; a bad argument further left is still reported first.
      return true;
    } else if (arg == "--version") {
      o->version = true;
      return true;
    } else if (arg.starts_with("-") && arg.size() > 1) {
      // A lone "-" does not count as an option and goes on to be taken as a name.
      return *why = "unknown option " + arg, false;
    } else if (!named) {
      if (arg.find_first_of("/\\,") != std::string::npos) {
        return *why = "a source name cannot hold '/', '\\' or ',': " + cli::TerminalSafe(arg), false;
      }
      o->name = arg;
      named = true;
    } else {
      return *why = "one source name only", false;
    }
  }
  // Checked after the loop so that the order of the options does not matter.
  if (!o->place.directory.empty() && !o->place.files.empty()) return *why = "--directory or --file, not both", false;
  if (o->since && o->last) return *why = "--since or -n, not both", false;
  *why = o->serving.Conflict();
  // The text from Conflict is also the verdict: empty means the serving options go together.
  return why->empty();
}

// The filters as journal matches: each option's values are alternatives, the options all must hold.
int AddMatches(tools::JournalReader& journal, const Options& o) {
  // Keeps the first negative result; after it no further match is added.
  int rc = 0;
  auto group = [&](const std::vector<std::string>& values) {
    for (const std::string& v : values) {
      if (rc >= 0) rc = journal.AddMatch(v);
    }
  };
  std::vector<std::string> units, identifiers, priorities;
  for (const std::string& u : o.units) units.push_back("_SYSTEMD_UNIT=" + u);
  for (const std::string& id : o.identifiers) identifiers.push_back("SYSLOG_IDENTIFIER=" + id);
  if (o.priorityFrom >= 0) {
    // A match compares for equality and knows no ranges, so each level becomes a match of its own:
    // "err" adds PRIORITY=0 to PRIORITY=3. An entry without PRIORITY therefore passes no
    // --priority filter, not even debug.
    for (int p = o.priorityFrom; p <= o.priorityTo; ++p) priorities.push_back("PRIORITY=" + std::to_string(p));
  }
  group(units);
  group(identifiers);
  group(priorities);
  group(o.matches);
  return rc;
}

}  // namespace

// The journal is opened, filtered and positioned before the source starts, so a mistake in the
// options or an unreadable journal ends the run before any reader can connect.
int main(int argc, char** argv) {
  Options options;
  std::string why;
  if (!ParseArgs(cli::Arguments(argc, argv, ValueOptions()), &options, &why)) return Usage(why);
  if (options.help) return cli::PrintHelp("loupe-journal", kUsage);
  if (options.version) return cli::PrintVersion("loupe-journal");

  cli::EndingSignals signals;

  tools::JournalReader journal;
  if (journal.Open(options.place) < 0) {
    std::fprintf(stderr, "loupe-journal: %s\n", journal.Why().c_str());
    return 1;
  }
  // Added before the seek, so that the entries -n steps back over are those that pass the filters.
  // A refused match ends with status 2 like a usage error, as its text came from the command line.
  if (int rc = AddMatches(journal, options); rc < 0) {
    std::fprintf(stderr, "loupe-journal: the journal refused a match: %s\n", std::strerror(-rc));
    return 2;
  }
  // Files named by the user are read from their first entry; this machine's journal begins with
  // what arrives from now on, unless --since or -n says otherwise.
  const bool files = !options.place.directory.empty() || !options.place.files.empty();
  int seek = 0;
  if (options.since) {
    seek = journal.SeekRealtime(*options.since);
  } else if (options.last) {
    seek = journal.SeekTail();
    if (seek >= 0) seek = journal.SkipBack(*options.last);
  } else {
    seek = files ? journal.SeekHead() : journal.SeekAfterLast();
  }
  if (seek < 0) {
    std::fprintf(stderr, "loupe-journal: cannot find the first entry: %s\n", std::strerror(-seek));
    return 1;
  }

  const logsource::LogSourceOptions sourceOptions = options.serving.SourceOptions(ToUtf16(options.name));
  logsource::LogSource source(sourceOptions);
  if (FAILED(source.Start())) {
    std::fprintf(stderr, "loupe-journal: cannot serve %s: %s\n", options.name.c_str(), source.StartProblem().c_str());
    return 1;
  }
  // LoupeJournal_test waits for the word "serving" in this output before it writes entries, so the
  // word has to stay, and to come after Start.
  std::fprintf(stderr, "loupe-journal: serving %s\n", cli::PipeText(source.DataPipeName()).c_str());

  int ending = 0;  // the signal that ended the run
  // Waits for an ending signal, for otherFd (-1 for none) or for the time to run out, and is true
  // only for a signal. 250 ms becomes 0 s and 250000000 ns; a negative time waits without limit.
  auto signalled = [&](int timeoutMs, int otherFd) {
    const timespec wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    ending = signals.Wait(otherFd, timeoutMs < 0 ? nullptr : &wait);
    return ending != 0;
  };
  // Readers are polled every 10 ms, through the signal wait, so the run can be ended before any
  // has come; the publishing loop is then skipped.
  bool stopped = false;
  while (!stopped && source.ReaderCount() < options.serving.waitReaders) stopped = signalled(10, -1);

  // One item serves the whole run and is refilled for each entry, so nothing may count on its
  // contents once the next fill begins.
  ComPtr<logitem::CoKelLoupeLogItem> item;
  if (FAILED(com::MakeObject(&item))) return 1;
  std::uint64_t published = 0, withOmissions = 0, cut = 0;
  const int changeFd = journal.ChangeFd();
  // The limit is tested before Next, so no entry is read beyond the last one wanted.
  while (!stopped && !(options.count && published >= options.count)) {
    int error = 0;
    std::optional<tools::JournalEntry> entry = journal.Next(&error);
    if (!entry) {
      // No entry means one of two things: a negative error is a failed read, 0 is the end of the
      // journal for now.
      if (error < 0) {
        std::fprintf(stderr, "loupe-journal: reading the journal failed: %s\n", std::strerror(-error));
        break;
      }
      if (!options.follow) break;
      // With a change descriptor the wait has no time limit, since new entries wake it; without
      // one the journal is looked at again every 250 ms.
      stopped = signalled(changeFd >= 0 ? -1 : 250, changeFd);
      // The descriptor stays readable until its events are processed; without this call the next
      // wait would return at once and the loop would spin.
      journal.Processed();
      continue;
    }
    tools::JournalItemFit fit = tools::FillJournalItem(item.get(), *entry, sourceOptions.source);
    // Counts entries, not fields: five fields left out of one entry add 1.
    if (fit.omitted) ++withOmissions;
    if (fit.cut) ++cut;
    // A failed publish is reported and the loop goes on with the next entry.
    if (HRESULT hr = source.Publish(static_cast<IKelLoupeLogItem*>(item.get())); FAILED(hr)) {
      std::fprintf(stderr, "loupe-journal: an entry was not published (0x%08X)\n", static_cast<unsigned>(hr));
    }
    ++published;
  }
  source.Stop();
  std::fprintf(stderr, "loupe-journal: published %llu entries (%llu with fields left out, %llu with a field cut)\n",
               static_cast<unsigned long long>(published), static_cast<unsigned long long>(withOmissions),
               static_cast<unsigned long long>(cut));
  // Only Ctrl-C gets the interrupt status; a run ended by another signal returns 0, like one that
  // came to its end.
  return ending == SIGINT ? cli::EndByInterrupt() : 0;
}
