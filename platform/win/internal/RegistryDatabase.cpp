#include "platform/win/internal/RegistryDatabase.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "platform/win/WinError.h"

namespace kel::win::registry {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kDefaultMachinePath = "/var/lib/loupe/registry.db";

// Set once by a tool told to write the machine's registry, before it touches the registry.
std::atomic<bool> machineMode{false};

struct CachedStatement {
  sqlite3_stmt* statement = nullptr;
  bool inUse = false;
};

struct Connection {
  std::recursive_mutex mutex;
  sqlite3* db = nullptr;
  std::string path;
  std::uint64_t epoch = 0;
  std::unordered_map<const char*, CachedStatement> statements;
  int depth = 0;  // open transaction levels on this connection
  sqlite3_int64 changesAtBegin = 0;
  std::uint64_t* generation = nullptr;  // shared with every process through <db>-gen
  std::string machineWanted;            // MachinePath() when the connection was opened
  bool machineAttached = false;
  const std::uint64_t* machineGeneration = nullptr;  // the machine registry's <db>-gen, read-only
  std::uint64_t fallbackGeneration = 1ull << 63;
  std::atomic<bool> forked{false};
  std::string problem;  // why the last open failed, for a person; empty while the database is usable
};

// Deliberately never destroyed: static destructors of other objects may still use the registry at exit.
Connection& TheConnection() {
  static Connection* c = [] {
    auto* conn = new Connection;
    // A forked child must not touch the parent's SQLite connection; it opens its own.
    pthread_atfork(nullptr, nullptr, [] { TheConnection().forked.store(true); });
    return conn;
  }();
  return *c;
}

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd pw, *found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return "/tmp";
}

// Creates the missing folders of path's parent: private to the user, or readable by all for the machine's.
void MakeParentFolders(const std::string& path, mode_t mode) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return;
  }
}

// Every user reads the machine's registry; only root writes it.
mode_t FileMode() { return machineMode.load() ? 0644 : 0600; }

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

void DropStatements(Connection& c, bool finalize) {
  for (auto& [sql, cached] : c.statements) {
    if (finalize) sqlite3_finalize(cached.statement);
  }
  c.statements.clear();
}

void Close(Connection& c) {
  DropStatements(c, true);
  if (c.db) sqlite3_close_v2(c.db);
  c.db = nullptr;
  if (c.generation) munmap(c.generation, sizeof(std::uint64_t));
  c.generation = nullptr;
  if (c.machineGeneration) munmap(const_cast<std::uint64_t*>(c.machineGeneration), sizeof(std::uint64_t));
  c.machineGeneration = nullptr;
  c.machineAttached = false;
  c.depth = 0;
}

// After fork(): the inherited connection belongs to the parent; leave it alone and forget it.
void Abandon(Connection& c) {
  DropStatements(c, false);
  c.db = nullptr;
  c.generation = nullptr;  // the mappings stay; they are only memory
  c.machineGeneration = nullptr;
  c.machineAttached = false;
  c.depth = 0;
  c.forked.store(false);
}

std::uint64_t* MapGeneration(const std::string& dbPath) {
  std::string path = dbPath + "-gen";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, FileMode());
  if (fd < 0) {
    // A read-only registry: follow the writers' count when it can be read, else every read looks afresh.
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    void* p = fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(std::uint64_t))
                  ? mmap(nullptr, sizeof(std::uint64_t), PROT_READ, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<std::uint64_t*>(p);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 ||
      (st.st_size < static_cast<off_t>(sizeof(std::uint64_t)) && ftruncate(fd, sizeof(std::uint64_t)) != 0)) {
    close(fd);
    return nullptr;
  }
  void* p = mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint64_t*>(p);
}

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS reg_keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  parent INTEGER REFERENCES reg_keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL,"
    "  folded TEXT NOT NULL,"
    "  UNIQUE(parent, folded));"
    "CREATE TABLE IF NOT EXISTS reg_values("
    "  key INTEGER NOT NULL REFERENCES reg_keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL,"
    "  folded TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(key, folded)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO reg_keys(id, parent, name, folded) VALUES"
    "  (1, NULL, 'HKEY_CLASSES_ROOT', 'hkey_classes_root'),"
    "  (2, NULL, 'HKEY_CURRENT_USER', 'hkey_current_user'),"
    "  (3, NULL, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine'),"
    "  (4, NULL, 'HKEY_USERS', 'hkey_users');";

bool SchemaPresent(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM reg_keys WHERE id BETWEEN 1 AND 4", -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return false;
  }
  bool present = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) == 4;
  sqlite3_finalize(s);
  return present;
}

// Switching a new database to WAL needs a moment of exclusive access, which the busy handler does not
// always wait for; retry within the busy time-out, but only while the database is busy: any other answer (a
// file that is no database, a damaged one) is final at once. SQLITE_OK or the failing result.
int EnableWal(sqlite3* db) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &s, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    bool wal = false;
    if (rc == SQLITE_ROW) {
      const char* mode = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      wal = mode && std::strcmp(mode, "wal") == 0;
    }
    sqlite3_finalize(s);
    if (wal) return SQLITE_OK;
    bool busy = rc == SQLITE_ROW || (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED;
    if (!busy || std::chrono::steady_clock::now() >= deadline) return rc == SQLITE_ROW ? SQLITE_BUSY : rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The open's failure as an error code, with the sentence for RegistryProblem().
DWORD Refuse(Connection& c, const std::string& path, int rc, const char* detail) {
  switch (rc & 0xFF) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      c.problem = "the registry " + path + " is not a usable database (" + detail +
                  "); move it away and register the kit's libraries again with kelregsvr";
      return ERROR_BADDB;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      c.problem = "the registry " + path + " stayed busy (another process holds it)";
      return ERROR_CANTOPEN;
    default:
      c.problem = "the registry " + path + " cannot be opened: " + detail;
      return ERROR_CANTOPEN;
  }
}

// A database the user may read but not write (mode 0400, a read-only mount) is opened read-only: lookups
// work, changes fail with ERROR_ACCESS_DENIED. Where not even the WAL index can be made beside it, it is
// read as an unchanging file.
sqlite3* OpenReadOnly(const std::string& path, int* rc) {
  sqlite3* db = nullptr;
  for (const std::string& name : {path, "file:" + path + "?immutable=1"}) {
    *rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, nullptr);
    if (*rc == SQLITE_OK) {
      sqlite3_busy_timeout(db, kBusyTimeoutMs);
      if (SchemaPresent(db)) return db;
      sqlite3_stmt* s = nullptr;
      *rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema", -1, &s, nullptr);
      if (*rc == SQLITE_OK) *rc = sqlite3_step(s) == SQLITE_ROW ? SQLITE_CANTOPEN : sqlite3_errcode(db);
      sqlite3_finalize(s);
    }
    sqlite3_close_v2(db);
    db = nullptr;
  }
  return nullptr;
}

// file: URIs take the path literally only with '%', '?' and '#' escaped.
std::string ReadOnlyUri(const std::string& path) {
  std::string uri = "file:";
  for (char ch : path) {
    if (ch == '%' || ch == '?' || ch == '#') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(ch));
      uri += escaped;
    } else {
      uri += ch;
    }
  }
  return uri + "?mode=ro";
}

// Attaches the machine's registry for reading when there is one that is not the database itself. A file that
// is no registry is left out: the user's own registrations still work.
void AttachMachine(Connection& c) {
  if (machineMode.load() || c.machineWanted.empty() || c.machineWanted == c.path ||
      access(c.machineWanted.c_str(), R_OK) != 0) {
    return;
  }
  sqlite3_stmt* s = nullptr;
  std::string uri = ReadOnlyUri(c.machineWanted);
  int rc = sqlite3_prepare_v2(c.db, "ATTACH DATABASE ?1 AS machine", -1, &s, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(s, 1, uri.c_str(), -1, SQLITE_TRANSIENT);
    rc = sqlite3_step(s);
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return;
  bool present = false;
  if (sqlite3_prepare_v2(c.db, "SELECT count(*) FROM machine.reg_keys WHERE id BETWEEN 1 AND 4", -1, &s, nullptr) ==
      SQLITE_OK) {
    present = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) == 4;
  }
  sqlite3_finalize(s);
  if (!present) {
    Exec(c.db, "DETACH DATABASE machine");
    return;
  }
  c.machineAttached = true;
  int fd = open((c.machineWanted + "-gen").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  void* p = fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(std::uint64_t))
                ? mmap(nullptr, sizeof(std::uint64_t), PROT_READ, MAP_SHARED, fd, 0)
                : MAP_FAILED;
  close(fd);
  if (p != MAP_FAILED) c.machineGeneration = static_cast<const std::uint64_t*>(p);
}

DWORD Open(Connection& c, const std::string& path) {
  c.problem.clear();
  const bool machine = machineMode.load();
  MakeParentFolders(path, machine ? 0755 : 0700);
  // Create the file ourselves so it gets the mode we mean; SQLite gives its -wal and -shm files the same mode.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, FileMode());
  int openError = errno;
  if (fd >= 0) close(fd);
  sqlite3* db = nullptr;
  int rc = SQLITE_OK;
  bool readOnly = fd < 0 && (openError == EACCES || openError == EROFS || openError == EPERM) &&
                  access(path.c_str(), R_OK) == 0;
  if (fd < 0 && !readOnly) return Refuse(c, path, SQLITE_CANTOPEN, std::strerror(openError));
  if (readOnly) {
    db = OpenReadOnly(path, &rc);
    if (!db) return Refuse(c, path, rc, rc == SQLITE_CANTOPEN ? "it is read-only and holds no registry" : sqlite3_errstr(rc));
  } else {
    rc = sqlite3_open_v2(path.c_str(), &db,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_close_v2(db);
      return Refuse(c, path, rc, sqlite3_errstr(rc));
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Users read the machine's registry without write access to its folder, where a WAL index cannot be made;
    // a rollback journal needs none.
    rc = machine ? Exec(db, "PRAGMA journal_mode=DELETE") : EnableWal(db);
    if (rc == SQLITE_OK) rc = Exec(db, "PRAGMA foreign_keys=ON");
    if (rc == SQLITE_OK) rc = Exec(db, "PRAGMA synchronous=NORMAL");
    if (rc == SQLITE_OK && !SchemaPresent(db)) {
      rc = Exec(db, "BEGIN IMMEDIATE");
      if (rc == SQLITE_OK) {
        rc = Exec(db, kSchema);
        if (rc == SQLITE_OK) rc = Exec(db, "COMMIT");
        if (rc != SQLITE_OK) Exec(db, "ROLLBACK");
      }
    }
    if (rc != SQLITE_OK) {
      sqlite3_close_v2(db);
      return Refuse(c, path, rc, sqlite3_errstr(rc));
    }
  }
  c.db = db;
  c.path = path;
  ++c.epoch;
  c.generation = MapGeneration(path);
  AttachMachine(c);
  return ERROR_SUCCESS;
}

// Whether the machine registry the environment names now is the one the connection was opened with. Compared
// without building a string: this is on every activation's path.
bool SameMachine(const Connection& c) {
  if (machineMode.load()) return true;
  const char* env = std::getenv("KEL_MACHINE_REGISTRY");
  return c.machineWanted == (env ? env : kDefaultMachinePath);
}

DWORD EnsureOpen(Connection& c) {
  if (c.forked.load(std::memory_order_relaxed)) Abandon(c);
  if (c.db && c.depth > 0) return ERROR_SUCCESS;  // never switch databases inside a transaction
  // The common case, checked without building a string: this is on every activation's path.
  const bool sameMachine = SameMachine(c);
  if (const char* env = std::getenv("KEL_REGISTRY"); c.db && sameMachine && env && *env && c.path == env) {
    return ERROR_SUCCESS;
  }
  std::string path = CurrentPath();
  if (c.db && sameMachine && path == c.path) return ERROR_SUCCESS;
  Close(c);
  c.machineWanted = machineMode.load() ? std::string() : MachinePath();
  return Open(c, path);
}

}  // namespace

std::string Problem() {
  Connection& c = TheConnection();
  std::lock_guard lock(c.mutex);
  return c.db ? std::string() : c.problem;
}

std::string MachinePath() {
  const char* env = std::getenv("KEL_MACHINE_REGISTRY");
  return env ? env : kDefaultMachinePath;
}

void SelectMachine() { machineMode.store(true); }

bool MachineSelected() { return machineMode.load(); }

std::string CurrentPath() {
  if (machineMode.load()) return MachinePath();
  if (const char* p = std::getenv("KEL_REGISTRY"); p && *p) return p;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return std::string(x) + "/kel/registry.db";
  return HomeFolder() + "/.local/share/kel/registry.db";
}

std::uint64_t Generation() {
  Connection& c = TheConnection();
  std::lock_guard lock(c.mutex);
  if (EnsureOpen(c) != ERROR_SUCCESS || !c.generation) return ++c.fallbackGeneration;  // never equal twice
  std::uint64_t machine = 0;
  if (c.machineGeneration) {
    machine = std::atomic_ref<std::uint64_t>(*const_cast<std::uint64_t*>(c.machineGeneration))
                  .load(std::memory_order_acquire);
  }
  return (c.epoch << 40) + std::atomic_ref<std::uint64_t>(*c.generation).load(std::memory_order_acquire) + machine;
}

Query::~Query() {
  if (!s_) return;
  if (inUse_) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    *inUse_ = false;
  } else {
    sqlite3_finalize(s_);
  }
}

Query& Query::Bind(int index, std::int64_t value) {
  if (s_) sqlite3_bind_int64(s_, index, value);
  return *this;
}

Query& Query::Bind(int index, std::u16string_view text) {
  // A null pointer would bind SQL NULL; an empty name is still a name.
  const void* data = text.empty() ? static_cast<const void*>(u"") : text.data();
  if (s_) sqlite3_bind_text16(s_, index, data, static_cast<int>(text.size() * sizeof(char16_t)), SQLITE_TRANSIENT);
  return *this;
}

Query& Query::BindBlob(int index, const void* data, std::size_t size) {
  static const char empty = 0;
  if (s_) sqlite3_bind_blob(s_, index, size ? data : &empty, static_cast<int>(size), SQLITE_TRANSIENT);
  return *this;
}

int Query::Step() { return s_ ? sqlite3_step(s_) : SQLITE_MISUSE; }

std::int64_t Query::Int(int column) const { return sqlite3_column_int64(s_, column); }

std::u16string Query::Text(int column) const {
  auto* text = static_cast<const char16_t*>(sqlite3_column_text16(s_, column));
  int bytes = sqlite3_column_bytes16(s_, column);
  return text ? std::u16string(text, static_cast<std::size_t>(bytes) / sizeof(char16_t)) : std::u16string();
}

std::span<const BYTE> Query::Blob(int column) const {
  auto* data = static_cast<const BYTE*>(sqlite3_column_blob(s_, column));
  int bytes = sqlite3_column_bytes(s_, column);
  return data ? std::span<const BYTE>(data, static_cast<std::size_t>(bytes)) : std::span<const BYTE>();
}

Session::Session() : lock_(TheConnection().mutex), status_(EnsureOpen(TheConnection())) {}

std::uint64_t Session::Epoch() const { return TheConnection().epoch; }

bool Session::HasMachine() const { return status_ == ERROR_SUCCESS && TheConnection().machineAttached; }

Query Session::Prepare(const char* sql) {
  Connection& c = TheConnection();
  if (status_ != ERROR_SUCCESS || !c.db) return Query(nullptr, nullptr);
  CachedStatement& cached = c.statements[sql];
  if (!cached.statement) {
    if (sqlite3_prepare_v3(c.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &cached.statement, nullptr) != SQLITE_OK) {
      sqlite3_finalize(cached.statement);
      c.statements.erase(sql);
      return Query(nullptr, nullptr);
    }
  }
  if (!cached.inUse) {
    cached.inUse = true;
    return Query(cached.statement, &cached.inUse);
  }
  sqlite3_stmt* own = nullptr;
  if (sqlite3_prepare_v2(c.db, sql, -1, &own, nullptr) != SQLITE_OK) {
    sqlite3_finalize(own);
    return Query(nullptr, nullptr);
  }
  return Query(own, nullptr);
}

DWORD Session::Begin() {
  Connection& c = TheConnection();
  if (status_ != ERROR_SUCCESS) return status_;
  if (c.depth == 0) {
    int rc = Exec(c.db, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return ErrorFor(rc, true);
    c.changesAtBegin = sqlite3_total_changes64(c.db);
  } else {
    int rc = Exec(c.db, "SAVEPOINT kel_nested");
    if (rc != SQLITE_OK) return ErrorFor(rc, true);
  }
  ++c.depth;
  return ERROR_SUCCESS;
}

DWORD Session::Commit() {
  Connection& c = TheConnection();
  if (c.depth <= 0 || !c.db) return ERROR_INVALID_FUNCTION;
  if (--c.depth > 0) {
    int rc = Exec(c.db, "RELEASE kel_nested");
    return rc == SQLITE_OK ? ERROR_SUCCESS : ErrorFor(rc, true);
  }
  bool changed = sqlite3_total_changes64(c.db) != c.changesAtBegin;
  int rc = Exec(c.db, "COMMIT");
  if (rc != SQLITE_OK) {
    Exec(c.db, "ROLLBACK");
    return ErrorFor(rc, true);
  }
  if (changed && c.generation) {
    std::atomic_ref<std::uint64_t>(*c.generation).fetch_add(1, std::memory_order_seq_cst);
  }
  return ERROR_SUCCESS;
}

void Session::Rollback() {
  Connection& c = TheConnection();
  if (c.depth <= 0 || !c.db) return;
  if (--c.depth > 0) {
    Exec(c.db, "ROLLBACK TO kel_nested");
    Exec(c.db, "RELEASE kel_nested");
  } else {
    Exec(c.db, "ROLLBACK");
  }
}

DWORD Session::ErrorFor(int rc, bool writing) {
  switch (rc & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_BADDB;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CANTOPEN:
      return ERROR_CANTOPEN;
    case SQLITE_READONLY:
      return ERROR_ACCESS_DENIED;
    default:
      return writing ? ERROR_CANTWRITE : ERROR_CANTREAD;
  }
}

}  // namespace kel::win::registry
