/*
 * Builds the argument vector that runs ssh against a remote host. BuildSshCommand first checks the
 * host, then splits the configured ssh command into words, then appends the fixed options, the
 * host, the relay command and the quoted pipe name. Nothing is started here; a failure comes back
 * as an error code with its reason in *why.
 */
#include "platform/win/SshCommand.h"

#include <cstdlib>

#include "platform/win/WinError.h"

namespace kel::win {
namespace {

// A variable set to the empty string counts as unset.
std::string Setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

bool SplitCommandWords(std::string_view text, std::vector<std::string>* words, std::string* why) {
  words->clear();
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else word.push_back(c);
      continue;
    }
    if (c == '\\') {
      if (++i == text.size()) return *why = "a backslash ends it", false;
      word.push_back(text[i]);
      inWord = true;
    } else if (quote == '"') {
      if (c == '"') quote = 0;
      else word.push_back(c);
    } else if (c == '\'' || c == '"') {
      quote = c;
      // Opening a quote starts a word even when nothing follows, so '' yields an empty word.
      inWord = true;
    } else if (IsBlank(c)) {
      if (inWord) words->push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (quote) return *why = std::string("its ") + quote + " quote is not closed", false;
  if (inWord) words->push_back(std::move(word));
  return true;
}

bool IsUsableHostName(std::string_view host) {
  if (host.empty() || host.front() == '-') return false;
  // Unsigned, so UTF-8 bytes from 0x80 up are not negative and do not fail the c <= ' ' test.
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7F) return false;
  }
  return true;
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Closes the quote, adds an escaped one and reopens: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

DWORD BuildSshCommand(std::string_view host, std::string_view pipeName, std::vector<std::string>* argv,
                      std::string* why) {
  if (!IsUsableHostName(host)) {
    *why = "the server name \"" + std::string(host) +
           "\" cannot be handed to ssh as a host name (empty, starting with '-', or holding a blank or control "
           "character)";
    return ERROR_INVALID_NAME;
  }
  std::string ssh = Setting("KEL_SSH", "ssh");
  std::string problem;
  // A setting of blanks splits without error but into no words, and problem is then empty.
  if (!SplitCommandWords(ssh, argv, &problem) || argv->empty()) {
    *why = "KEL_SSH (" + ssh + ") cannot be read as a command: " + (problem.empty() ? "it has no words" : problem);
    return ERROR_BAD_NETPATH;
  }
  argv->insert(argv->end(), {"-T", "-o", "BatchMode=yes", std::string(host),
                             Setting("KEL_REMOTE_RELAY", "kel-pipe-relay"), ShellQuote(pipeName)});
  return ERROR_SUCCESS;
}

}  // namespace kel::win
