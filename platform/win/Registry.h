#pragma once
// The registry: a per-user SQLite database ($KEL_REGISTRY, else $XDG_DATA_HOME/kel/registry.db, else
// ~/.local/share/kel/registry.db) shared by every process of the user. Keys are case-insensitive and keep
// the case they were created with; each key has a default value ("" or null name) and named values.
//
// Roots: HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, and HKEY_LOCAL_MACHINE / HKEY_USERS, which are separate trees
// in the same per-user database. Below HKEY_CLASSES_ROOT and HKEY_LOCAL_MACHINE the machine's registry
// (MachineRegistryPath(): what a package registered for every user) is read where the user's has no key: the
// user's own keys win, key by key, enumeration lists the subkeys of both, and a key found in the machine's
// registry can be read but not changed (ERROR_ACCESS_DENIED). Changes go to the user's registry. Functions return an LSTATUS error code
// (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ...) and do not set the thread's last error, as on Windows.
// Every change is atomic; RegistryTransaction groups several into one.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win/WinError.h"
#include "platform/win/WinTypes.h"

struct FILETIME;

using LSTATUS = LONG;
using REGSAM = DWORD;
using PHKEY = HKEY*;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000003u)))

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;  // stored and returned as written: nothing expands it here
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;  // accepted; such keys persist like the others
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

inline constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
inline constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
inline constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
inline constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
inline constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
inline constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
inline constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
inline constexpr DWORD RRF_NOEXPAND = 0x10000000;
inline constexpr DWORD RRF_ZEROONFAILURE = 0x20000000;

// lpSubKey may be a path ("CLSID\\{...}\\InprocServer32"); "" opens or names hKey itself.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition);
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegCloseKey(HKEY hKey);

// A null or empty name is the default value. RegQueryValueExW with null lpData reports the size; a buffer
// that is too small gives ERROR_MORE_DATA with the size needed in *lpcbData.
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData);
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);
// Strings come back terminated even when stored without a terminator; a type outside dwFlags gives
// ERROR_UNSUPPORTED_TYPE.
LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                     LPDWORD pcbData);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);

// Fails with ERROR_ACCESS_DENIED on a key that has subkeys, as on Windows.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// Deletes the subkey and everything below it; with a null lpSubKey, everything below hKey and its values.
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);

// Both enumerate in case-insensitive name order. lpClass and lpftLastWriteTime are cleared, not tracked.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
                      LPDWORD lpcchClass, FILETIME* lpftLastWriteTime);
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         FILETIME* lpftLastWriteTime);

namespace kel::win {

// The database file the registry uses now (it follows $KEL_REGISTRY, so a test's private world gets its own).
std::filesystem::path RegistryPath();

// The machine's registry: $KEL_MACHINE_REGISTRY when set (set and empty: none), else /var/lib/loupe/registry.db.
std::filesystem::path MachineRegistryPath();

// Makes the machine's registry this process's registry, read and written as the user's is otherwise (and then
// readable by every user): for a tool told --machine, called before anything touches the registry. Only
// root may; false with the reason for a person otherwise.
bool UseMachineRegistry(std::string* why);
// Whether this process chose the machine's registry.
bool UsesMachineRegistry();

// Why the registry cannot be used, for a person, naming its file ("the registry /x/registry.db is not a usable
// database (file is not a database); move it away ..."); empty when it can. A damaged file fails at once;
// only a database another process holds busy is waited for (up to the busy time-out). A file the user may
// read but not write is opened read-only: lookups work and changes fail with ERROR_ACCESS_DENIED.
std::string RegistryProblem();

// A number that changes whenever any process commits a registry change or the database file changes; caches
// of registry data compare it to know they are still valid. Cheap: no query, no system call.
std::uint64_t RegistryGeneration();

// Several changes as one: BEGIN IMMEDIATE ... COMMIT, or a savepoint inside an enclosing transaction of the
// same thread. While it lives, the thread holds the process's registry connection: other threads of the
// process wait, other processes wait up to the busy time-out (5 s). Rolls back unless committed. Commit,
// Rollback and the destructor run on the thread that began it.
class RegistryTransaction {
 public:
  RegistryTransaction();
  ~RegistryTransaction();
  RegistryTransaction(const RegistryTransaction&) = delete;
  RegistryTransaction& operator=(const RegistryTransaction&) = delete;

  LSTATUS Status() const { return status_; }  // ERROR_SUCCESS when the transaction began
  LSTATUS Commit();
  void Rollback();

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  LSTATUS status_ = ERROR_SUCCESS;
  bool open_ = false;
};

// An open key, closed when the object goes away.
class RegistryKey {
 public:
  RegistryKey() = default;
  explicit RegistryKey(HKEY adopted) : key_(adopted) {}
  RegistryKey(RegistryKey&& o) noexcept : key_(std::exchange(o.key_, nullptr)) {}
  RegistryKey& operator=(RegistryKey&& o) noexcept;
  ~RegistryKey() { Close(); }

  LSTATUS Open(HKEY parent, std::u16string_view subKey, REGSAM access = KEY_READ);
  LSTATUS Create(HKEY parent, std::u16string_view subKey, REGSAM access = KEY_ALL_ACCESS);
  void Close();

  HKEY get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }

  // REG_SZ or REG_EXPAND_SZ, without the terminator; another type gives ERROR_UNSUPPORTED_TYPE.
  LSTATUS GetString(std::u16string_view name, std::u16string* value) const;
  LSTATUS SetString(std::u16string_view name, std::u16string_view value) const;
  LSTATUS GetDword(std::u16string_view name, DWORD* value) const;
  LSTATUS SetDword(std::u16string_view name, DWORD value) const;
  LSTATUS DeleteValue(std::u16string_view name) const;
  LSTATUS DeleteTree(std::u16string_view subKey) const;

  // Names as created, in case-insensitive order; empty when the key cannot be read.
  std::vector<std::u16string> SubKeys() const;
  std::vector<std::u16string> ValueNames() const;

 private:
  HKEY key_ = nullptr;
};

}  // namespace kel::win
