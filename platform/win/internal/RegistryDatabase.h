#pragma once
// The registry's storage: the process's one SQLite connection and its prepared statements. Internal to the
// registry (Registry.cpp); everything else goes through the Reg* functions.
//
// Schema: reg_keys(id, parent, name, folded) with UNIQUE(parent, folded), and reg_values(key, name, folded,
// type, data) keyed by (key, folded); "folded" is kel::FoldCase of the name, so lookups ignore case while
// enumeration returns the name as created. Deleting a key cascades to its subkeys and values. Ids are never
// reused (AUTOINCREMENT), so a handle to a deleted key can tell. Names and data reach SQL only as bound
// parameters.
//
// The machine's registry (MachinePath(), written by root for every user of the machine) has the same schema
// and is attached read-only to the user's connection as the schema "machine"; the registry's functions read it
// where the user's database has no key at a path. Its root keys have the same ids as the user's.
#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/win/WinTypes.h"

namespace kel::win::registry {

using KeyId = std::int64_t;
inline constexpr KeyId kNoKey = 0;
inline constexpr KeyId kClassesRoot = 1;
inline constexpr KeyId kCurrentUser = 2;
inline constexpr KeyId kLocalMachine = 3;
inline constexpr KeyId kUsers = 4;

// One prepared statement in use; reset and unbound when it goes out of scope.
class Query {
 public:
  // inUse is the cache's flag for a shared statement, cleared again here; null for a statement of our own.
  Query(sqlite3_stmt* statement, bool* inUse) : s_(statement), inUse_(inUse) {}
  Query(Query&& o) noexcept : s_(std::exchange(o.s_, nullptr)), inUse_(o.inUse_) {}
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query();

  bool Prepared() const { return s_ != nullptr; }
  Query& Bind(int index, std::int64_t value);
  Query& Bind(int index, std::u16string_view text);
  Query& BindBlob(int index, const void* data, std::size_t size);
  int Step();  // SQLITE_ROW, SQLITE_DONE or an error code

  std::int64_t Int(int column) const;
  std::u16string Text(int column) const;
  std::span<const BYTE> Blob(int column) const;

 private:
  sqlite3_stmt* s_;
  bool* inUse_;
};

// The process's connection, locked for the scope of a Session. The lock is recursive, so a thread that holds
// a transaction can go on calling the Reg* functions. Opening is lazy; when the database path in the
// environment changes (each test has its own), the next Session closes the old connection and opens the new.
class Session {
 public:
  Session();

  // ERROR_SUCCESS when the database is open and usable.
  DWORD Status() const { return status_; }
  // Whether the machine's registry is attached (the schema "machine" can be queried).
  bool HasMachine() const;
  // Bumped each time a different database is opened; handles opened on an older one are stale.
  std::uint64_t Epoch() const;

  // `sql` must be a string literal: statements are cached by its address. A statement still in use by an
  // enclosing Query is prepared afresh instead of being shared.
  Query Prepare(const char* sql);

  // Transactions nest: the outermost is BEGIN IMMEDIATE, inner ones are savepoints.
  DWORD Begin();
  DWORD Commit();
  void Rollback();

  // The error code for an SQLite failure in a read (ERROR_CANTREAD) or a write (ERROR_CANTWRITE, ERROR_BADDB).
  static DWORD ErrorFor(int rc, bool writing);

  // Hands the lock to a caller that keeps it beyond this scope (a RegistryTransaction).
  std::unique_lock<std::recursive_mutex> TakeLock() { return std::move(lock_); }

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  DWORD status_;
};

std::string CurrentPath();
// The machine's registry: $KEL_MACHINE_REGISTRY when set (empty: none), else /var/lib/loupe/registry.db.
std::string MachinePath();
// From now on the process's registry is the machine's (see kel::win::UseMachineRegistry).
void SelectMachine();
bool MachineSelected();
std::string Problem();  // see kel::win::RegistryProblem
std::uint64_t Generation();  // see kel::win::RegistryGeneration

}  // namespace kel::win::registry
