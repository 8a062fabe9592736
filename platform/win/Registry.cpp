/*
 * Serves the Win32 registry calls from an SQLite store of keys and values, with an optional
 * attached machine store that is read but never written here. A call typically opens a Session,
 * turns its HKEY into a row id through Resolve, walks the path by case-folded names, then reads or
 * changes rows. The sign of an id tells which store it belongs to, so the helpers pass plain ids
 * around and pick the matching SQL from them. Changes run inside Atomically, which nests within a
 * RegistryTransaction when one is open. The handle table is process-wide state under its own
 * mutex, and RegistryKey wraps the C-style calls for C++ callers.
 */
#include "platform/win/Registry.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <unordered_map>

#include "platform/win/internal/RegistryDatabase.h"
#include "platform/win/Text.h"

using namespace kel::win::registry;

namespace {

// Handles in this range are the roots and have no entry in the handle table. Resolve maps them by
// offset, so 0x80000002 becomes kClassesRoot + 2; the root ids must stay consecutive and in the
// same order as the handle values.
constexpr std::uintptr_t kPredefinedFirst = 0x80000000u;
constexpr std::uintptr_t kPredefinedLast = 0x80000003u;

// An open key names a row by id, in the database that was open when it was opened (epoch). A key of the
// machine's registry has the negated id of its row there: it can be read, never written.
struct OpenKey {
  // Negative for a row of the machine store, positive for the user's.
  KeyId id;
  // Compared with the session's epoch on every use: after another database is opened, the same row
  // number could name an unrelated key.
  std::uint64_t epoch;
  // Stored as the caller asked for it, without a check at open time; Resolve enforces it when the
  // handle is used.
  REGSAM access;
};

// The mutex guards both the map and the counter. It covers handles alone, not the database rows
// they name.
struct HandleTable {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, OpenKey> open;
  std::uintptr_t next = 0x10000;  // values never come back, so a closed handle stays invalid
};

HandleTable& Handles() {
  static auto* table = new HandleTable;  // outlives static destructors that may still close keys
  return *table;
}

std::u16string_view View(LPCWSTR text) { return text ? std::u16string_view(text) : std::u16string_view(); }

// For statements that change data. A returned row counts as success like a plain finish, and the
// number of rows touched is not looked at, so deleting nothing also succeeds. The true passed to
// ErrorFor marks a write; the reading helpers pass false.
DWORD StepDone(Query& q) {
  int rc = q.Step();
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? ERROR_SUCCESS : Session::ErrorFor(rc, true);
}

// These three keep the sign convention in one place: Row(-7) is 7, the number to bind in SQL, and
// InStore(7, true) is -7 again. An id must pass through Row before it is bound to a statement that
// may run on the machine store.
bool IsMachine(KeyId id) { return id < 0; }
KeyId Row(KeyId id) { return id < 0 ? -id : id; }
KeyId InStore(KeyId row, bool machine) { return machine ? -row : row; }

// The same statement for the user's database or the attached machine one: both literals are spelled out,
// since statements are cached by the literal's address.
#define KEL_REG_SQL(machine, user_sql, machine_sql) ((machine) ? (machine_sql) : (user_sql))

// Only a found row counts as existing; a step that fails is reported as absent too, which Resolve
// turns into ERROR_KEY_DELETED.
bool KeyExists(Session& s, KeyId id) {
  Query q = s.Prepare(KEL_REG_SQL(IsMachine(id), "SELECT 1 FROM reg_keys WHERE id = ?1",
                                  "SELECT 1 FROM machine.reg_keys WHERE id = ?1"));
  q.Bind(1, Row(id));
  return q.Step() == SQLITE_ROW;
}

// The key a handle names, with the access it was opened for checked against `need`. A change needs a key of
// the user's own registry.
DWORD Resolve(Session& s, HKEY h, REGSAM need, KeyId* id) {
  // A root skips the table, the access check and the existence check, so it can fail only with the
  // session's own status.
  auto value = reinterpret_cast<std::uintptr_t>(h);
  if (value >= kPredefinedFirst && value <= kPredefinedLast) {
    *id = static_cast<KeyId>(value - kPredefinedFirst) + kClassesRoot;
    return s.Status();
  }
  // The entry is copied out so that the table's lock is released before any database query runs.
  OpenKey key;
  {
    HandleTable& t = Handles();
    std::lock_guard lock(t.mutex);
    auto it = t.open.find(value);
    if (it == t.open.end()) return ERROR_INVALID_HANDLE;
    key = it->second;
  }
  if (s.Status() != ERROR_SUCCESS) return s.Status();
  // Every bit of need must have been asked for at open time. A need of 0 passes here and in the
  // machine check below, so callers that pass 0 and then write must refuse machine keys
  // themselves.
  if ((key.access & need) != need) return ERROR_ACCESS_DENIED;
  if (IsMachine(key.id) && (need & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY))) return ERROR_ACCESS_DENIED;
  // The order matters: the row number means something only in the same epoch, and the machine
  // query can be prepared only while that database is attached.
  if (key.epoch != s.Epoch() || (IsMachine(key.id) && !s.HasMachine()) || !KeyExists(s, key.id)) {
    return ERROR_KEY_DELETED;
  }
  *id = key.id;
  return ERROR_SUCCESS;
}

// Handles count up in fours: 0x10000, then 0x10004. The id must come from this same session,
// because the epoch recorded beside it is the session's current one.
HKEY NewHandle(Session& s, KeyId id, REGSAM access) {
  HandleTable& t = Handles();
  std::lock_guard lock(t.mutex);
  std::uintptr_t value = t.next;
  t.next += 4;
  t.open.emplace(value, OpenKey{id, s.Epoch(), access});
  return reinterpret_cast<HKEY>(value);
}

// "A\\B\\C" -> {A, B, C}; empty components (doubled or trailing separators) are skipped.
std::vector<std::u16string_view> SplitPath(std::u16string_view path) {
  // The parts are views into path, so the text behind it must outlive them. A doubled separator as
  // in A\\B gives an empty middle part that is dropped, leaving A and B.
  std::vector<std::u16string_view> parts;
  while (!path.empty()) {
    // Without a further separator this is npos, and substr then takes the whole rest as the last
    // part.
    std::size_t sep = path.find(u'\\');
    std::u16string_view part = path.substr(0, sep);
    if (!part.empty()) parts.push_back(part);
    if (sep == std::u16string_view::npos) break;
    path.remove_prefix(sep + 1);
  }
  return parts;
}

// Both look in the store of the key they start from.
DWORD FindChild(Session& s, KeyId parent, std::u16string_view name, KeyId* child) {
  // The child is searched in the parent's store and gets the same sign. It is written only on
  // success, and parent is passed by value, so callers may hand in the same variable for both.
  // ERROR_FILE_NOT_FOUND means a clean miss; read failures keep their own code.
  const bool machine = IsMachine(parent);
  Query q = s.Prepare(KEL_REG_SQL(machine, "SELECT id FROM reg_keys WHERE parent = ?1 AND folded = ?2",
                                  "SELECT id FROM machine.reg_keys WHERE parent = ?1 AND folded = ?2"));
  q.Bind(1, Row(parent)).Bind(2, kel::FoldCase(name));
  int rc = q.Step();
  if (rc == SQLITE_ROW) {
    *child = InStore(q.Int(0), machine);
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : Session::ErrorFor(rc, false);
}

// An empty path yields base itself. The result is stored only after the whole walk, so a failure
// halfway leaves the caller's variable alone.
DWORD FindPath(Session& s, KeyId base, std::u16string_view path, KeyId* found) {
  KeyId id = base;
  for (std::u16string_view part : SplitPath(path)) {
    if (DWORD e = FindChild(s, id, part, &id)) return e;
  }
  *found = id;
  return ERROR_SUCCESS;
}

// Where a key stands: its root's id and the names from there down.
struct KeyPath {
  // Unsigned by store: PathOf leaves the plain row number here, and Counterpart applies the sign
  // of the store it searches.
  KeyId root = kNoKey;
  std::vector<std::u16string> names;  // root first
};

DWORD PathOf(Session& s, KeyId id, KeyPath* path) {
  const bool machine = IsMachine(id);
  std::vector<std::u16string> reversed;
  KeyId row = Row(id);
  // Rows up to kUsers are the roots, so the climb stops there. For A\B under the local machine
  // root it collects B, then A, and the reversal below gives A, B.
  while (row > kUsers) {
    Query q = s.Prepare(KEL_REG_SQL(machine, "SELECT parent, name FROM reg_keys WHERE id = ?1",
                                    "SELECT parent, name FROM machine.reg_keys WHERE id = ?1"));
    q.Bind(1, row);
    int rc = q.Step();
    // A parent that cannot be found means the key was removed, not that a path was misspelt, hence
    // the different error.
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_KEY_DELETED : Session::ErrorFor(rc, false);
    reversed.push_back(q.Text(1));
    row = q.Int(0);
  }
  path->root = row;
  path->names.assign(reversed.rbegin(), reversed.rend());
  return ERROR_SUCCESS;
}

// Only the classes and the machine's keys have a machine part, as on the platform this mirrors; the current
// user's keys are the user's alone.
bool HasMachinePart(KeyId root) { return root == kClassesRoot || root == kLocalMachine; }

// The key at the same place in the given store (the user's, or the machine's), if there is one.
DWORD Counterpart(Session& s, const KeyPath& path, bool machine, KeyId* found) {
  // Works because a root has the same row number in both stores; below the roots the numbers are
  // unrelated, so the walk goes by name.
  KeyId id = InStore(path.root, machine);
  for (const std::u16string& name : path.names) {
    if (DWORD e = FindChild(s, id, name, &id)) return e;
  }
  *found = id;
  return ERROR_SUCCESS;
}

// The key at `path` below `base` for reading: the user's registry wins, the machine's serves what the user's
// lacks, key by key. A base in one store may so give a key in the other.
DWORD Lookup(Session& s, KeyId base, std::u16string_view sub, KeyId* found) {
  // A user's base is tried directly first. Only a clean miss goes on to the machine store; a read
  // error is returned as it is, so that it cannot pass for an absent key.
  if (!IsMachine(base)) {
    DWORD e = FindPath(s, base, sub, found);
    if (e != ERROR_FILE_NOT_FOUND || !s.HasMachine()) return e;
  }
  // Reached without a machine store only when base itself is a machine key, which then no longer
  // exists.
  if (!s.HasMachine()) return ERROR_KEY_DELETED;
  KeyPath path;
  if (DWORD e = PathOf(s, base, &path)) return e;
  if (!HasMachinePart(path.root)) return ERROR_FILE_NOT_FOUND;
  for (std::u16string_view part : SplitPath(sub)) path.names.emplace_back(part);
  // For a machine base the user's key at the full path still takes precedence, so a handle opened
  // before the user had such a key leads to the user's version afterwards. A miss leaves found
  // untouched, and the walk then continues below base.
  if (IsMachine(base)) {
    DWORD e = Counterpart(s, path, false, found);
    if (e != ERROR_FILE_NOT_FOUND) return e;
    return FindPath(s, base, sub, found);
  }
  return Counterpart(s, path, true, found);
}

// Writes to the user's table, so parent must be a positive id. The name is kept as given for
// display, while the folded form is what FindChild matches.
DWORD CreateChild(Session& s, KeyId parent, std::u16string_view name, KeyId* child) {
  Query q = s.Prepare("INSERT INTO reg_keys(parent, name, folded) VALUES(?1, ?2, ?3) RETURNING id");
  q.Bind(1, parent).Bind(2, name).Bind(3, kel::FoldCase(name));
  int rc = q.Step();
  if (rc != SQLITE_ROW) return Session::ErrorFor(rc, true);
  *child = q.Int(0);
  return ERROR_SUCCESS;
}

bool HasSubKeys(Session& s, KeyId id) {
  Query q = s.Prepare("SELECT 1 FROM reg_keys WHERE parent = ?1 LIMIT 1");
  q.Bind(1, id);
  return q.Step() == SQLITE_ROW;
}

// Names just this row. RegDeleteKeyW looks for subkeys before calling it, RegDeleteTreeW does not.
DWORD DeleteKeyRow(Session& s, KeyId id) {
  Query q = s.Prepare("DELETE FROM reg_keys WHERE id = ?1");
  q.Bind(1, id);
  return StepDone(q);
}

// Runs body as one transaction (a savepoint inside a RegistryTransaction).
template <class Body>
DWORD Atomically(Session& s, Body&& body) {
  // A nonzero result from body undoes everything body did and is passed on. When body succeeds,
  // the result is that of the commit, so success is reported only once the commit has gone
  // through.
  if (DWORD e = s.Begin()) return e;
  DWORD result = body();
  if (result != ERROR_SUCCESS) {
    s.Rollback();
    return result;
  }
  return s.Commit();
}

// The names of a key's subkeys in case-insensitive order, the machine's counterpart's merged in where the
// user's key has none of that name. ERROR_SUCCESS or a read error.
DWORD SubKeyNames(Session& s, KeyId id, std::vector<std::u16string>* names) {
  // The folded name is the key for sorting and for removing duplicates; the second string is what
  // the caller gets to see.
  std::vector<std::pair<std::u16string, std::u16string>> found;  // folded, as created
  auto collect = [&](KeyId key) -> DWORD {
    Query q = s.Prepare(KEL_REG_SQL(IsMachine(key), "SELECT folded, name FROM reg_keys WHERE parent = ?1",
                                    "SELECT folded, name FROM machine.reg_keys WHERE parent = ?1"));
    q.Bind(1, Row(key));
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) found.emplace_back(q.Text(0), q.Text(1));
    return rc == SQLITE_DONE ? ERROR_SUCCESS : Session::ErrorFor(rc, false);
  };
  KeyId first = id, second = kNoKey;
  if (s.HasMachine()) {
    KeyPath path;
    KeyId other;
    if (DWORD e = PathOf(s, id, &path)) return e;
    // If the other store has no such key, or the search for it fails, the list is made from this
    // key alone.
    if (HasMachinePart(path.root) && Counterpart(s, path, !IsMachine(id), &other) == ERROR_SUCCESS) {
      // The user's names first, so a name in both keeps the case the user's key has.
      first = IsMachine(id) ? other : id;
      second = IsMachine(id) ? id : other;
    }
  }
  if (DWORD e = collect(first)) return e;
  if (second != kNoKey) {
    if (DWORD e = collect(second)) return e;
  }
  // The sort must be stable: for equal folded names it keeps the order of collection, and unique
  // then keeps the first. With Foo in the user's key and foo and Bar in the machine's, the result
  // is Bar, Foo.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  found.erase(std::unique(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              found.end());
  names->clear();
  for (auto& entry : found) names->push_back(std::move(entry.second));
  return ERROR_SUCCESS;
}

struct StoredValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// Looks in the given key alone. Values are not merged between the stores, so a user's key hides
// every value of the machine key at the same path.
DWORD ReadValue(Session& s, KeyId key, std::u16string_view name, StoredValue* out) {
  Query q = s.Prepare(KEL_REG_SQL(IsMachine(key), "SELECT type, data FROM reg_values WHERE key = ?1 AND folded = ?2",
                                  "SELECT type, data FROM machine.reg_values WHERE key = ?1 AND folded = ?2"));
  q.Bind(1, Row(key)).Bind(2, kel::FoldCase(name));
  int rc = q.Step();
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return Session::ErrorFor(rc, false);
  out->type = static_cast<DWORD>(q.Int(0));
  auto blob = q.Blob(1);
  out->data.assign(blob.begin(), blob.end());
  return ERROR_SUCCESS;
}

// Copies data into a caller's buffer with the usual size protocol.
DWORD CopyOut(const std::vector<BYTE>& data, LPBYTE buffer, LPDWORD size) {
  // With no buffer, only the size is reported and the call succeeds. For 10 stored bytes and a
  // buffer of 4, size becomes 10, nothing is copied and ERROR_MORE_DATA is returned. A buffer
  // requires a size pointer, which the callers check beforehand.
  auto needed = static_cast<DWORD>(data.size());
  if (buffer) {
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (needed) std::memcpy(buffer, data.data(), needed);
  }
  if (size) *size = needed;
  return ERROR_SUCCESS;
}

DWORD CopyName(const std::u16string& name, LPWSTR buffer, LPDWORD chars) {
  // The count includes the terminator on the way in and excludes it on the way out: abc needs room
  // for 4 and reports 3. When the room is too small, chars is left as it was, so the caller does
  // not learn the needed length.
  if (name.size() + 1 > *chars) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = 0;
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

void ClearFileTime(FILETIME* ft) {
  if (ft) std::memset(static_cast<void*>(ft), 0, 2 * sizeof(DWORD));  // {low, high}
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

}  // namespace

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition) {
  // A null path is refused, but an empty one is accepted: it needs no access right and gives a
  // second handle to the same key.
  if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  Session s;
  auto parts = SplitPath(lpSubKey);
  KeyId id;
  if (DWORD e = Resolve(s, hKey, parts.empty() ? 0 : KEY_CREATE_SUB_KEY, &id)) return static_cast<LSTATUS>(e);
  bool created = false;
  KeyId existing;
  // FindPath rather than Lookup: a key that exists only in the machine store does not count as
  // existing, and gets created in the user's.
  DWORD e = FindPath(s, id, lpSubKey, &existing);
  if (e == ERROR_SUCCESS) {
    id = existing;  // opening what exists needs no write transaction
  } else if (e == ERROR_FILE_NOT_FOUND) {
    // The path is walked again inside the transaction, because the missing keys may have been
    // added since the first look. Components found now are reused, and if one fails, those created
    // before it are rolled back.
    e = Atomically(s, [&]() -> DWORD {
      for (std::u16string_view part : parts) {
        DWORD found = FindChild(s, id, part, &id);
        if (found == ERROR_FILE_NOT_FOUND) {
          if (DWORD c = CreateChild(s, id, part, &id)) return c;
          // One new component is enough: with A present, creating A\B\C adds B and C and reports a
          // new key.
          created = true;
        } else if (found != ERROR_SUCCESS) {
          return found;
        }
      }
      return ERROR_SUCCESS;
    });
  }
  if (e) return static_cast<LSTATUS>(e);
  *phkResult = NewHandle(s, id, samDesired);
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  Session s;
  KeyId id;
  // No right is needed on the parent handle. The access asked for is recorded in the new handle
  // and can exceed what the parent was opened with.
  if (DWORD e = Resolve(s, hKey, 0, &id)) return static_cast<LSTATUS>(e);
  // A null or empty path reopens the key itself. If the parent is a machine key and the user has
  // one at the same place by now, the new handle names the user's.
  if (DWORD e = Lookup(s, id, View(lpSubKey), &id)) return static_cast<LSTATUS>(e);
  *phkResult = NewHandle(s, id, samDesired);
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey) {
  auto value = reinterpret_cast<std::uintptr_t>(hKey);
  // Roots are never in the table, so closing one succeeds and changes nothing. No Session is
  // needed here, so keys can be closed whatever state the database is in.
  if (value >= kPredefinedFirst && value <= kPredefinedLast) return ERROR_SUCCESS;
  HandleTable& t = Handles();
  std::lock_guard lock(t.mutex);
  return t.open.erase(value) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  // Null data with a count of 0 is allowed and stores an empty value. Bytes are stored exactly as
  // given, with no terminator added for string types.
  if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
  Session s;
  KeyId id;
  if (DWORD e = Resolve(s, hKey, KEY_SET_VALUE, &id)) return static_cast<LSTATUS>(e);
  std::u16string_view name = View(lpValueName);
  return static_cast<LSTATUS>(Atomically(s, [&]() -> DWORD {
    // A value keeps the case of the name it was first written with.
    Query q = s.Prepare(
        "INSERT INTO reg_values(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
    q.Bind(1, id).Bind(2, name).Bind(3, kel::FoldCase(name)).Bind(4, static_cast<std::int64_t>(dwType));
    q.BindBlob(5, lpData, cbData);
    return StepDone(q);
  }));
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  Session s;
  KeyId id;
  if (DWORD e = Resolve(s, hKey, KEY_QUERY_VALUE, &id)) return static_cast<LSTATUS>(e);
  StoredValue v;
  if (DWORD e = ReadValue(s, id, View(lpValueName), &v)) return static_cast<LSTATUS>(e);
  // Set before the copy, so the caller learns the type even when the buffer is too small or
  // absent.
  if (lpType) *lpType = v.type;
  return static_cast<LSTATUS>(CopyOut(v.data, lpData, lpcbData));
}

LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                     LPDWORD pcbData) {
  if (pvData && !pcbData) return ERROR_INVALID_PARAMETER;
  // Saved now because CopyOut overwrites pcbData with the needed size. If 10 bytes do not fit into
  // 4, pcbData says 10 by the time fail runs, yet only 4 bytes may be cleared.
  DWORD bufferSize = pcbData ? *pcbData : 0;
  auto fail = [&](DWORD e) {
    if ((dwFlags & RRF_ZEROONFAILURE) && pvData && bufferSize) std::memset(pvData, 0, bufferSize);
    return static_cast<LSTATUS>(e);
  };
  Session s;
  KeyId id;
  if (DWORD e = Resolve(s, hkey, KEY_QUERY_VALUE, &id)) return fail(e);
  // The value is then read from whichever store this finds the key in, the user's first.
  if (DWORD e = Lookup(s, id, View(lpSubKey), &id)) return fail(e);
  StoredValue v;
  if (DWORD e = ReadValue(s, id, View(lpValue), &v)) return fail(e);
  // Each known type maps to its filter flag. A type outside the list keeps 0, which no combination
  // of flags matches, so it is always refused.
  DWORD bit = 0;
  switch (v.type) {
    case REG_NONE:
      bit = RRF_RT_REG_NONE;
      break;
    case REG_SZ:
      bit = RRF_RT_REG_SZ;
      break;
    case REG_EXPAND_SZ:
      bit = RRF_RT_REG_EXPAND_SZ;
      break;
    case REG_BINARY:
      bit = RRF_RT_REG_BINARY;
      break;
    case REG_DWORD:
      bit = RRF_RT_REG_DWORD;
      break;
    case REG_MULTI_SZ:
      bit = RRF_RT_REG_MULTI_SZ;
      break;
    case REG_QWORD:
      bit = RRF_RT_REG_QWORD;
      break;
    default:
      bit = 0;
      break;
  }
  if (!(dwFlags & bit)) return fail(ERROR_UNSUPPORTED_TYPE);
  if (IsStringType(v.type)) {
    // Strings are returned terminated even if stored otherwise. An odd last byte is dropped first,
    // so that the two zero bytes form one aligned character: 5 bytes become 4, and then 6 unless
    // the last pair is already zero. RegQueryValueExW returns the stored bytes unchanged.
    if (v.data.size() % 2) v.data.pop_back();
    if (v.data.size() < 2 || v.data[v.data.size() - 1] != 0 || v.data[v.data.size() - 2] != 0) {
      v.data.push_back(0);
      v.data.push_back(0);
    }
  }
  if (pdwType) *pdwType = v.type;
  DWORD e = CopyOut(v.data, static_cast<LPBYTE>(pvData), pcbData);
  return e ? fail(e) : ERROR_SUCCESS;
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  Session s;
  KeyId id;
  if (DWORD e = Resolve(s, hKey, KEY_SET_VALUE, &id)) return static_cast<LSTATUS>(e);
  std::u16string_view name = View(lpValueName);
  return static_cast<LSTATUS>(Atomically(s, [&]() -> DWORD {
    // RETURNING makes the outcome visible: a row means a value was deleted, while finishing
    // without one means there was none of that name.
    Query q = s.Prepare("DELETE FROM reg_values WHERE key = ?1 AND folded = ?2 RETURNING 1");
    q.Bind(1, id).Bind(2, kel::FoldCase(name));
    int rc = q.Step();
    if (rc == SQLITE_ROW) return ERROR_SUCCESS;
    return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : Session::ErrorFor(rc, true);
  }));
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  Session s;
  KeyId id;
  if (DWORD e = Resolve(s, hKey, 0, &id)) return static_cast<LSTATUS>(e);
  // Resolve was asked for no write access, so it lets machine keys through; they are refused here.
  if (IsMachine(id)) return ERROR_ACCESS_DENIED;
  // Searches the user's store alone, so a key present only in the machine's is reported as not
  // found.
  if (DWORD e = FindPath(s, id, lpSubKey, &id)) return static_cast<LSTATUS>(e);
  if (id <= kUsers) return ERROR_ACCESS_DENIED;  // a root
  return static_cast<LSTATUS>(Atomically(s, [&]() -> DWORD {
    // Checked in the same transaction as the delete, so both act on one state of the store.
    // Subkeys in the machine store do not count.
    if (HasSubKeys(s, id)) return ERROR_ACCESS_DENIED;
    return DeleteKeyRow(s, id);
  }));
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  Session s;
  KeyId id;
  if (DWORD e = Resolve(s, hKey, 0, &id)) return static_cast<LSTATUS>(e);
  if (IsMachine(id)) return ERROR_ACCESS_DENIED;
  if (DWORD e = FindPath(s, id, View(lpSubKey), &id)) return static_cast<LSTATUS>(e);
  // A null or empty path, or one made of separators alone, means the handle's own key: it stays
  // and is emptied. With a path such as A, the row of A itself is deleted.
  bool contentsOnly = SplitPath(View(lpSubKey)).empty() || id <= kUsers;
  return static_cast<LSTATUS>(Atomically(s, [&]() -> DWORD {
    if (!contentsOnly) return DeleteKeyRow(s, id);
    // Both deletes share one transaction, so if removing the values fails, the subkeys come back.
    Query keys = s.Prepare("DELETE FROM reg_keys WHERE parent = ?1");
    keys.Bind(1, id);
    if (DWORD e = StepDone(keys)) return e;
    Query values = s.Prepare("DELETE FROM reg_values WHERE key = ?1");
    values.Bind(1, id);
    return StepDone(values);
  }));
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR lpClass,
                      LPDWORD lpcchClass, FILETIME* lpftLastWriteTime) {
  if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  Session s;
  KeyId id;
  if (DWORD e = Resolve(s, hKey, KEY_ENUMERATE_SUB_KEYS, &id)) return static_cast<LSTATUS>(e);
  std::u16string name;
  // The merged list is built anew on each call and then indexed. The index is a position in the
  // sorted names, not a cursor, so adding or removing a subkey between calls shifts the names
  // after it.
  if (s.HasMachine()) {
    std::vector<std::u16string> names;
    if (DWORD e = SubKeyNames(s, id, &names)) return static_cast<LSTATUS>(e);
    if (dwIndex >= names.size()) return ERROR_NO_MORE_ITEMS;
    name = std::move(names[dwIndex]);
  } else {
    Query q = s.Prepare("SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY folded LIMIT 1 OFFSET ?2");
    q.Bind(1, id).Bind(2, static_cast<std::int64_t>(dwIndex));
    int rc = q.Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return static_cast<LSTATUS>(Session::ErrorFor(rc, false));
    name = q.Text(0);
  }
  if (DWORD e = CopyName(name, lpName, lpcchName)) return static_cast<LSTATUS>(e);
  // Classes are not stored, so an empty string of length 0 is reported.
  if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
  if (lpcchClass) *lpcchClass = 0;
  ClearFileTime(lpftLastWriteTime);
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD, LPDWORD lpType,
                      LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  Session s;
  KeyId id;
  if (DWORD e = Resolve(s, hKey, KEY_QUERY_VALUE, &id)) return static_cast<LSTATUS>(e);
  Query q = s.Prepare(
      KEL_REG_SQL(IsMachine(id), "SELECT name, type, data FROM reg_values WHERE key = ?1 ORDER BY folded LIMIT 1 OFFSET ?2",
                  "SELECT name, type, data FROM machine.reg_values WHERE key = ?1 ORDER BY folded LIMIT 1 OFFSET ?2"));
  // Unlike subkeys, the values of the other store are not merged in; the handle's own row decides
  // what is listed.
  q.Bind(1, Row(id)).Bind(2, static_cast<std::int64_t>(dwIndex));
  int rc = q.Step();
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return static_cast<LSTATUS>(Session::ErrorFor(rc, false));
  // The name comes before the data, so with a data buffer that is too small the caller still gets
  // the name, the type and the needed size along with ERROR_MORE_DATA.
  if (DWORD e = CopyName(q.Text(0), lpValueName, lpcchValueName)) return static_cast<LSTATUS>(e);
  if (lpType) *lpType = static_cast<DWORD>(q.Int(1));
  auto blob = q.Blob(2);
  return static_cast<LSTATUS>(CopyOut(std::vector<BYTE>(blob.begin(), blob.end()), lpData, lpcbData));
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         FILETIME* lpftLastWriteTime) {
  Session s;
  KeyId id;
  if (DWORD e = Resolve(s, hKey, KEY_QUERY_VALUE, &id)) return static_cast<LSTATUS>(e);
  DWORD subKeys = 0, maxSubKey = 0, values = 0, maxValueName = 0, maxValue = 0;
  {
    std::vector<std::u16string> names;
    // Uses the merged names, so the count agrees with what RegEnumKeyExW lists.
    if (DWORD e = SubKeyNames(s, id, &names)) return static_cast<LSTATUS>(e);
    for (const std::u16string& name : names) {
      ++subKeys;
      maxSubKey = std::max(maxSubKey, static_cast<DWORD>(name.size()));
    }
  }
  {
    Query q = s.Prepare(KEL_REG_SQL(IsMachine(id), "SELECT name, length(data) FROM reg_values WHERE key = ?1",
                                    "SELECT name, length(data) FROM machine.reg_values WHERE key = ?1"));
    q.Bind(1, Row(id));
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      ++values;
      maxValueName = std::max(maxValueName, static_cast<DWORD>(q.Text(0).size()));
      maxValue = std::max(maxValue, static_cast<DWORD>(q.Int(1)));
    }
    if (rc != SQLITE_DONE) return static_cast<LSTATUS>(Session::ErrorFor(rc, false));
  }
  // Results are written only from here on, after both scans succeeded, so an error leaves the
  // caller's variables untouched.
  if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
  if (lpcchClass) *lpcchClass = 0;
  if (lpcSubKeys) *lpcSubKeys = subKeys;
  if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = maxSubKey;  // in characters, without the terminator
  if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
  if (lpcValues) *lpcValues = values;
  if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = maxValueName;
  if (lpcbMaxValueLen) *lpcbMaxValueLen = maxValue;
  if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
  ClearFileTime(lpftLastWriteTime);
  return ERROR_SUCCESS;
}

namespace kel::win {

std::filesystem::path RegistryPath() { return registry::CurrentPath(); }

std::filesystem::path MachineRegistryPath() { return registry::MachinePath(); }

// The switch happens only when both checks pass. On refusal why receives the reason, so it must
// not be null; on success it is not written.
bool UseMachineRegistry(std::string* why) {
  if (geteuid() != 0) {
    *why = "only root may change the machine's registry (" + registry::MachinePath() + ")";
    return false;
  }
  if (registry::MachinePath().empty()) {
    *why = "KEL_MACHINE_REGISTRY is empty: this machine has no machine registry";
    return false;
  }
  registry::SelectMachine();
  return true;
}

bool UsesMachineRegistry() { return registry::MachineSelected(); }

std::uint64_t RegistryGeneration() { return registry::Generation(); }

std::string RegistryProblem() {
  registry::Session session;  // opens the database when it is not open yet
  return session.Status() == ERROR_SUCCESS ? std::string() : registry::Problem();
}

RegistryTransaction::RegistryTransaction() {
  Session s;
  status_ = static_cast<LSTATUS>(s.Begin());
  open_ = status_ == ERROR_SUCCESS;
  // The lock moves out of the local Session into this object, even when Begin failed. Neither
  // Commit nor Rollback gives it up, so it is held for as long as the object keeps it.
  lock_ = s.TakeLock();
}

RegistryTransaction::~RegistryTransaction() { Rollback(); }

LSTATUS RegistryTransaction::Commit() {
  // A transaction that never began repeats the error of its start; one already committed or rolled
  // back gives ERROR_INVALID_FUNCTION.
  if (!open_) return status_ != ERROR_SUCCESS ? status_ : static_cast<LSTATUS>(ERROR_INVALID_FUNCTION);
  // Cleared before the attempt, so the destructor does not roll back afterwards, whatever the
  // commit returns.
  open_ = false;
  Session s;
  return static_cast<LSTATUS>(s.Commit());
}

void RegistryTransaction::Rollback() {
  if (!open_) return;
  open_ = false;
  Session s;
  s.Rollback();
}

RegistryKey& RegistryKey::operator=(RegistryKey&& o) noexcept {
  if (this != &o) {
    Close();
    key_ = std::exchange(o.key_, nullptr);
  }
  return *this;
}

void RegistryKey::Close() {
  if (key_) RegCloseKey(key_);
  key_ = nullptr;
}

LSTATUS RegistryKey::Open(HKEY parent, std::u16string_view subKey, REGSAM access) {
  // The old handle is closed first because key_ is about to be overwritten. For that reason parent
  // must not be this object's own key: it would already be invalid. After a failure the object is
  // left closed.
  Close();
  return RegOpenKeyExW(parent, std::u16string(subKey).c_str(), 0, access, &key_);
}

LSTATUS RegistryKey::Create(HKEY parent, std::u16string_view subKey, REGSAM access) {
  Close();
  return RegCreateKeyExW(parent, std::u16string(subKey).c_str(), 0, nullptr, 0, access, nullptr, &key_, nullptr);
}

LSTATUS RegistryKey::GetString(std::u16string_view name, std::u16string* value) const {
  std::u16string n(name);
  DWORD type = 0, size = 0;
  // The first call fetches the type and the size, the second the bytes. If the value grows in
  // between, the second fails with ERROR_MORE_DATA, which is passed on without a retry.
  LSTATUS e = RegQueryValueExW(key_, n.c_str(), nullptr, &type, nullptr, &size);
  if (e) return e;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_UNSUPPORTED_TYPE;
  std::u16string text(size / sizeof(char16_t), u'\0');
  e = RegQueryValueExW(key_, n.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &size);
  if (e) return e;
  // The size may have shrunk since the first call. Trailing zeros go next: ab stored with its
  // terminator is 6 bytes, so 3 characters, and comes back as 2.
  text.resize(size / sizeof(char16_t));
  while (!text.empty() && text.back() == 0) text.pop_back();
  *value = std::move(text);
  return ERROR_SUCCESS;
}

LSTATUS RegistryKey::SetString(std::u16string_view name, std::u16string_view value) const {
  std::u16string text(value);
  // The stored size includes the terminator, so ab takes 6 bytes and an empty string 2.
  return RegSetValueExW(key_, std::u16string(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

LSTATUS RegistryKey::GetDword(std::u16string_view name, DWORD* value) const {
  DWORD type = 0, v = 0, size = sizeof v;
  LSTATUS e = RegQueryValueExW(key_, std::u16string(name).c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size);
  // A value that does not fit in four bytes, is shorter, or has another type is treated as the
  // wrong type. The output is written only on success, so a default placed there beforehand
  // survives.
  if (e == ERROR_MORE_DATA || (!e && (type != REG_DWORD || size != sizeof v))) return ERROR_UNSUPPORTED_TYPE;
  if (!e) *value = v;
  return e;
}

LSTATUS RegistryKey::SetDword(std::u16string_view name, DWORD value) const {
  return RegSetValueExW(key_, std::u16string(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value);
}

LSTATUS RegistryKey::DeleteValue(std::u16string_view name) const {
  return RegDeleteValueW(key_, std::u16string(name).c_str());
}

LSTATUS RegistryKey::DeleteTree(std::u16string_view subKey) const {
  // An empty subKey empties this key and keeps it, as in RegDeleteTreeW.
  return RegDeleteTreeW(key_, std::u16string(subKey).c_str());
}

std::vector<std::u16string> RegistryKey::SubKeys() const {
  std::vector<std::u16string> names;
  std::u16string buffer(16384, u'\0');
  for (DWORD i = 0;; ++i) {
    // Reset for each name, since the call replaces it with the length of the name it returned.
    DWORD chars = static_cast<DWORD>(buffer.size());
    // Any error ends the list, not just the end of the items, so a closed key gives an empty
    // result and a failure midway gives the names read so far.
    if (RegEnumKeyExW(key_, i, buffer.data(), &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(buffer.data(), chars);
  }
  return names;
}

std::vector<std::u16string> RegistryKey::ValueNames() const {
  std::vector<std::u16string> names;
  std::u16string buffer(16384, u'\0');
  for (DWORD i = 0;; ++i) {
    DWORD chars = static_cast<DWORD>(buffer.size());
    // Passing no data buffer and no size fetches names alone, so large values cannot cause
    // ERROR_MORE_DATA here.
    if (RegEnumValueW(key_, i, buffer.data(), &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(buffer.data(), chars);
  }
  return names;
}

}  // namespace kel::win
