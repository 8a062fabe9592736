/*
 * Turns a Windows-style pipe path into the path of a Unix socket file. ResolvePipePath drives the
 * steps: split the path, require a local server, pick the directory from the environment, encode
 * the name, then check or create the directory. Processes meet on a pipe only if they compute the
 * same file, so folding, escaping and hashing must give the same result in each of them.
 */
#include "platform/win/PipeName.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/win/LastError.h"
#include "platform/win/Text.h"
#include "platform/win/WinError.h"

namespace kel::win {
namespace {

// One byte is kept back for the terminating zero; on Linux this gives 107.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Unsigned multiplication wraps modulo 2^64, which the hash relies on. Changing it would give long
// names different files in old and new processes.
std::uint64_t Fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace

std::string PipeDirectory() {
  // A variable that is set but empty counts as unset.
  if (const char* d = std::getenv("KEL_PIPE_DIR"); d && *d) return d;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x) + "/kel-pipes";
  return "/tmp/kel-pipes-" + std::to_string(geteuid());
}

DWORD CheckPipeDirectory(const std::string& directory, bool create) {
  struct stat link{};
  if (lstat(directory.c_str(), &link) != 0) {
    if (errno != ENOENT) return ErrorFromErrno(errno);
    if (!create) return ERROR_FILE_NOT_FOUND;
    // EEXIST means another process made the directory first; it then goes through the same checks
    // as one found at the start.
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return ErrorFromErrno(errno);
    if (lstat(directory.c_str(), &link) != 0) return ErrorFromErrno(errno);
  }
  // A link planted by someone else (in /tmp, say) must not redirect our pipes.
  if (S_ISLNK(link.st_mode) && link.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
  struct stat st{};
  if (stat(directory.c_str(), &st) != 0) return ErrorFromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  // Mode 0750 leaves 050 after the mask and is refused; 0700 leaves zero.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

bool IsLocalServer(std::u16string_view server) {
  if (server == u"." || EqualsNoCase(server, u"localhost")) return true;
  char host[256] = {};
  // The last byte of host is never offered to gethostname, so the text stays terminated even if
  // the name is cut.
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return false;
  std::u16string name = ToUtf16(host);
  if (EqualsNoCase(server, name)) return true;
  auto dot = name.find(u'.');
  // With host name "build7.lab", the server "build7" matches as well.
  return dot != std::u16string::npos && dot > 0 && EqualsNoCase(server, std::u16string_view(name).substr(0, dot));
}

bool LooksLikePipePath(std::u16string_view path) {
  return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

std::string PipeFileName(std::u16string_view name, std::size_t directoryLength) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string folded = ToUtf8(FoldCase(name));
  std::string escaped;
  escaped.reserve(folded.size());
  for (std::size_t i = 0; i < folded.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(folded[i]);
    // Since '%' is escaped too, different folded names cannot collide here. A leading dot is
    // escaped, so ".." becomes "%2E." and cannot mean the parent directory.
    bool keep = (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' || b == '-' || (b == '.' && i > 0);
    if (keep) {
      escaped.push_back(static_cast<char>(b));
    } else {
      escaped.push_back('%');
      escaped.push_back(kHex[b >> 4]);
      escaped.push_back(kHex[b & 15]);
    }
  }
  if (directoryLength + 1 + escaped.size() <= kMaxSocketPath) return escaped;

  constexpr std::size_t kHashPart = 1 + 16;
  if (directoryLength + 1 + kHashPart > kMaxSocketPath) return {};
  // For a directory of 20 characters, 107 - 20 - 1 - 17 leaves 69, which is capped at 48.
  std::size_t room = std::min<std::size_t>(kMaxSocketPath - directoryLength - 1 - kHashPart, 48);
  std::size_t cut = std::min(room, escaped.size());
  // Do not split an escape: it would only confuse a person reading the directory.
  for (std::size_t k = 1; k <= 2 && cut >= k; ++k) {
    // If 47 characters fit and the text is "%20" repeated, the '%' at index 45 lies two back from
    // the cut, which moves to 45.
    if (escaped[cut - k] == '%') {
      cut -= k;
      break;
    }
  }
  std::string out = escaped.substr(0, cut);
  out.push_back('~');
  // Hashes the whole folded name, so names that differ only past the prefix get different files,
  // while case variants share one.
  std::uint64_t h = Fnv1a(folded);
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(h >> shift) & 15]);
  return out;
}

DWORD SplitPipePath(std::u16string_view path, std::u16string_view* server, std::u16string_view* name) {
  if (!LooksLikePipePath(path)) return ERROR_BAD_PATHNAME;
  std::u16string_view rest = path.substr(2);
  std::size_t sep = 0;
  while (sep < rest.size() && !IsSeparator(rest[sep])) ++sep;
  if (sep == 0 || sep == rest.size()) return ERROR_BAD_PATHNAME;
  *server = rest.substr(0, sep);
  rest = rest.substr(sep + 1);
  constexpr std::u16string_view kPipe = u"pipe";
  // The length test comes first, so reading the character after "pipe" stays in range. Further
  // separators are left in NAME and escaped later.
  if (rest.size() < kPipe.size() + 1 || !EqualsNoCase(rest.substr(0, kPipe.size()), kPipe) ||
      !IsSeparator(rest[kPipe.size()]))
    return ERROR_BAD_PATHNAME;
  *name = rest.substr(kPipe.size() + 1);
  if (name->empty() || name->find(u'\0') != std::u16string_view::npos) return ERROR_INVALID_NAME;
  return ERROR_SUCCESS;
}

bool IsRemotePipePath(std::u16string_view path) {
  std::u16string_view server, name;
  return SplitPipePath(path, &server, &name) == ERROR_SUCCESS && !IsLocalServer(server);
}

DWORD ResolvePipePath(std::u16string_view path, bool create, std::string* socketPath) {
  std::u16string_view server, name;
  if (DWORD e = SplitPipePath(path, &server, &name); e != ERROR_SUCCESS) return e;
  if (!IsLocalServer(server)) return ERROR_BAD_NETPATH;

  std::string directory = PipeDirectory();
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  // Needs the length after trailing slashes are trimmed, and runs before the directory check so
  // that a failure here creates nothing.
  std::string file = PipeFileName(name, directory.size());
  if (file.empty()) return ERROR_BAD_PATHNAME;
  if (DWORD e = CheckPipeDirectory(directory, create); e != ERROR_SUCCESS) return e;
  *socketPath = directory + "/" + file;
  return ERROR_SUCCESS;
}

}  // namespace kel::win
