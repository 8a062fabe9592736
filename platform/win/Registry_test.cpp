/*
 * Checks the registry against real SQLite files, through both the Win32-style functions and the
 * RegistryKey wrapper. The fixture gives each test a private world, and the environment variables
 * naming the databases are read again while the process runs, so a test can switch files midway
 * with setenv. Simple key and value rules come first, then transactions, the generation number,
 * file permissions, damage, and writers in several threads and processes. Steps that change a
 * whole process for good, such as dropping capabilities or choosing the machine's registry, run in
 * forked children that report through their exit code.
 */
#include "platform/win/Registry.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "platform/testing/PrivateWorld.h"
#include "platform/win/Text.h"

namespace {

using kel::win::RegistryKey;
using kel::win::RegistryTransaction;

// Copies n raw bytes. Given a string array and its sizeof, the copy includes the terminator, which
// the registry counts as part of the stored data.
std::vector<BYTE> Bytes(const void* p, std::size_t n) {
  auto* b = static_cast<const BYTE*>(p);
  return std::vector<BYTE>(b, b + n);
}

// googletest builds a new fixture object for each test, so world_ is set up before the body runs
// and goes away after it. Keys made by one test are therefore not there for the next, and tests
// can reuse short names such as "A".
class Registry : public ::testing::Test {
 protected:
  kel::testing::PrivateWorld world_;

  // Any failure to open counts as absent, not just ERROR_FILE_NOT_FOUND. Under HKEY_CLASSES_ROOT
  // and HKEY_LOCAL_MACHINE a key present only in the machine's registry also counts as existing.
  // The handle is closed on return.
  static bool Exists(HKEY root, const char16_t* path) {
    RegistryKey k;
    return k.Open(root, path) == ERROR_SUCCESS;
  }
};

TEST_F(Registry, KeysAreFoundWithoutRegardToCaseAndKeepTheirCase) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Kel\\Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\kel\\TEST", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(key);

  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, u"software\\KEL\\test"));
  RegistryKey software;
  ASSERT_EQ(software.Open(HKEY_CURRENT_USER, u"SOFTWARE"), ERROR_SUCCESS);
  // The second create spelled the path "SOFTWARE\\kel\\TEST" and only opened what was there, so
  // the name must still be "Kel" as first written, with no second entry beside it.
  EXPECT_EQ(software.SubKeys(), std::vector<std::u16string>{u"Kel"});
  // The roots are separate trees.
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, u"Software"));
}

TEST_F(Registry, MissingKeysAndClosedHandlesFail) {
  // Starts as a non-null value so that the null seen below can only have been written by the
  // failing open.
  HKEY key = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"NoSuchKey", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"A", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // Uses the raw functions because a closed handle value has to be presented again. A RegistryKey
  // forgets its handle when it closes and could not show this.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
}

// One row of the round-trip test. The label serves as both the trace text and the value's name, so
// labels must differ: two equal ones would overwrite a single value and the final count of names
// would fall short.
struct ValueCase {
  const char* label;
  DWORD type;
  std::vector<BYTE> data;
};

TEST_F(Registry, EveryValueTypeComesBackAsWritten) {
  const char16_t text[] = u"C:\\path with 'quotes'";
  // The literal's own terminator follows the written one, giving the empty string that ends a
  // REG_MULTI_SZ list: 3 + 1 + 3 + 1 + 1 = 9 units, 18 bytes.
  const char16_t multi[] = u"one\0two\0";
  DWORD dword = 0xDEADBEEF;
  ULONGLONG qword = 0x0123456789ABCDEFull;
  const std::vector<ValueCase> cases = {
      {"sz", REG_SZ, Bytes(text, sizeof text)},
      {"expand_sz", REG_EXPAND_SZ, Bytes(u"%HOME%\\x", 18)},
      {"dword", REG_DWORD, Bytes(&dword, sizeof dword)},
      {"qword", REG_QWORD, Bytes(&qword, sizeof qword)},
      {"binary", REG_BINARY, {0, 1, 2, 0xFF, 0}},
      {"empty binary", REG_BINARY, {}},
      {"multi_sz", REG_MULTI_SZ, Bytes(multi, sizeof multi)},
  };
  RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, u"Values"), ERROR_SUCCESS);
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::u16string name = kel::ToUtf16(c.label);
    // For the empty binary case data() may be null with a size of 0, and that must be stored as a
    // value with no bytes instead of being refused.
    ASSERT_EQ(RegSetValueExW(key.get(), name.c_str(), 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())),
              ERROR_SUCCESS);
    // Reads back under an upper-case name, so every case also checks that value names ignore case.
    std::u16string upper = kel::UpperAsciiLetters(name);
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExW(key.get(), upper.c_str(), nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    ASSERT_EQ(size, c.data.size());
    // The buffer is 4 bytes larger than the value, so the call must replace the capacity in bigger
    // with the true length: for the dword, 8 goes in and 4 comes out. The spare room also keeps
    // data() non-null for the empty binary value, since a null pointer would turn the read into
    // another size query.
    std::vector<BYTE> back(size + 4, 0xCC);
    DWORD bigger = size + 4;
    ASSERT_EQ(RegQueryValueExW(key.get(), upper.c_str(), nullptr, &type, back.data(), &bigger), ERROR_SUCCESS);
    EXPECT_EQ(bigger, size);
    back.resize(size);
    EXPECT_EQ(back, c.data);
  }
  EXPECT_EQ(key.ValueNames().size(), cases.size());
}

TEST_F(Registry, SizeQueriesAndShortBuffers) {
  RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, u"Sizes"), ERROR_SUCCESS);
  DWORD size = 0;
  // A new key has no default value until one is set, so even a size query reports it as missing
  // instead of giving size 0.
  EXPECT_EQ(RegQueryValueExW(key.get(), nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(key.SetString(u"", u"default"), ERROR_SUCCESS);

  // The null name and "" both name the default value.
  ASSERT_EQ(RegQueryValueExW(key.get(), nullptr, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, sizeof(u"default"));
  // Room for 6 bytes, while "default" with its terminator takes 8 units, 16 bytes. The call must
  // fail and put 16 in smallSize, so that a caller can allocate and try again.
  char16_t small[3] = {};
  DWORD smallSize = sizeof small;
  EXPECT_EQ(RegQueryValueExW(key.get(), u"", nullptr, nullptr, reinterpret_cast<LPBYTE>(small), &smallSize),
            ERROR_MORE_DATA);
  EXPECT_EQ(smallSize, sizeof(u"default"));
  // A buffer without a size pointer is refused, because the call could not know how much it may
  // write.
  EXPECT_EQ(RegQueryValueExW(key.get(), u"", nullptr, nullptr, reinterpret_cast<LPBYTE>(small), nullptr),
            ERROR_INVALID_PARAMETER);
  std::u16string text;
  ASSERT_EQ(key.GetString(u"", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, u"default");
}

TEST_F(Registry, GetValueTerminatesStringsAndChecksTypes) {
  RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, u"Get\\Sub"), ERROR_SUCCESS);
  const char16_t raw[] = {u'a', u'b'};  // stored without a terminator
  ASSERT_EQ(RegSetValueExW(key.get(), u"Raw", 0, REG_SZ, reinterpret_cast<const BYTE*>(raw), sizeof raw),
            ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword(u"Number", 7), ERROR_SUCCESS);

  DWORD size = 0, type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"get\\sub", u"raw", RRF_RT_REG_SZ, &type, nullptr, &size), ERROR_SUCCESS);
  // Only 4 bytes are stored, yet the size query answers 6: the terminator that will be added is
  // counted up front, so a buffer allocated from this answer is large enough.
  EXPECT_EQ(size, 3 * sizeof(char16_t));
  // The third x stands where the terminator belongs. Had the call copied just the two stored
  // units, the text would read "abx".
  char16_t buffer[8] = {u'x', u'x', u'x'};
  size = sizeof buffer;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Get\\Sub", u"Raw", RRF_RT_REG_SZ, &type, buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"ab");

  DWORD number = 0;
  size = sizeof number;
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Get\\Sub", u"Number", RRF_RT_REG_SZ, nullptr, &number, &size),
            ERROR_UNSUPPORTED_TYPE);
  // size is carried over from the refused call above, so that call must not have left it below the
  // 4 bytes a DWORD needs.
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Get\\Sub", u"Number", RRF_RT_ANY, &type, &number, &size), ERROR_SUCCESS);
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Get\\Missing", u"Number", RRF_RT_ANY, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
}

// Follows one small tree through each way of deleting. The order matters: B can be removed by
// RegDeleteKeyW only once C is gone, and leaf stays open across the deletion of C to show what an
// outdated handle returns.
TEST_F(Registry, DeleteRules) {
  RegistryKey a;
  ASSERT_EQ(a.Create(HKEY_CLASSES_ROOT, u"A"), ERROR_SUCCESS);
  RegistryKey leaf;
  ASSERT_EQ(leaf.Create(HKEY_CLASSES_ROOT, u"A\\B\\C"), ERROR_SUCCESS);
  ASSERT_EQ(leaf.SetString(u"Name", u"value"), ERROR_SUCCESS);

  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"A\\B"), ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"A\\Missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(leaf.get(), u"Other"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(leaf.get(), u"NAME"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"a\\b\\c"), ERROR_SUCCESS);
  // A handle to a deleted key says so.
  EXPECT_EQ(leaf.SetString(u"Name", u"again"), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"A\\B"), ERROR_SUCCESS);

  ASSERT_EQ(leaf.Create(HKEY_CLASSES_ROOT, u"A\\X\\Y\\Z"), ERROR_SUCCESS);
  ASSERT_EQ(a.SetString(u"", u"kept?"), ERROR_SUCCESS);
  // Without a subkey, the tree below and the values go, the key stays.
  EXPECT_EQ(RegDeleteTreeW(a.get(), nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, u"A"));
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, u"A\\X"));
  EXPECT_TRUE(a.ValueNames().empty());

  // Builds the tree again, because the previous call emptied A, to show that naming the subkey
  // removes A itself along with everything below it.
  ASSERT_EQ(leaf.Create(HKEY_CLASSES_ROOT, u"A\\X\\Y\\Z"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"a"), ERROR_SUCCESS);
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, u"A"));
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"A"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u""), ERROR_ACCESS_DENIED);  // a root is never deleted
}

TEST_F(Registry, EnumerationIsInNameOrderWithoutRegardToCase) {
  RegistryKey parent;
  ASSERT_EQ(parent.Create(HKEY_CURRENT_USER, u"Enum"), ERROR_SUCCESS);
  for (const char16_t* name : {u"beta", u"Alpha", u"GAMMA"}) {
    RegistryKey child;
    ASSERT_EQ(child.Create(parent.get(), name), ERROR_SUCCESS);
    ASSERT_EQ(parent.SetString(name, u"v"), ERROR_SUCCESS);
  }
  // Neither creation order (beta, Alpha, GAMMA) nor plain code-unit order (Alpha, GAMMA, beta)
  // gives this list, so only a comparison that ignores case passes.
  const std::vector<std::u16string> expected = {u"Alpha", u"beta", u"GAMMA"};
  EXPECT_EQ(parent.SubKeys(), expected);
  EXPECT_EQ(parent.ValueNames(), expected);

  char16_t name[4];
  DWORD chars = 4;
  // "Alpha" needs 6 units with its terminator and the buffer holds 4. chars is set again before
  // the next call because it is both input and output.
  EXPECT_EQ(RegEnumKeyExW(parent.get(), 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  chars = 4;
  // Indexes run from 0 to 2 for three subkeys. The first index past the end gives
  // ERROR_NO_MORE_ITEMS, which is how a caller's loop knows to stop.
  EXPECT_EQ(RegEnumKeyExW(parent.get(), 3, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  char16_t valueName[16];
  DWORD valueChars = 16, type = 0, size = 0;
  ASSERT_EQ(RegEnumValueW(parent.get(), 1, valueName, &valueChars, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(valueName), u"beta");
  // On return the name's length leaves out the terminator, while the data size below includes it:
  // 4 for "beta", but 4 bytes for the one letter "v".
  EXPECT_EQ(valueChars, 4u);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, sizeof(u"v"));

  DWORD subKeys = 0, values = 0, maxName = 0;
  ASSERT_EQ(RegQueryInfoKeyW(parent.get(), nullptr, nullptr, nullptr, &subKeys, &maxName, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 3u);
  EXPECT_EQ(values, 3u);
  // The longest subkey name is counted in characters without the terminator, despite the cb in the
  // parameter's name: 5 for "Alpha" or "GAMMA", not 10 or 12.
  EXPECT_EQ(maxName, 5u);
}

// Access is fixed when the handle is opened. KEY_READ (0x20019) contains neither KEY_SET_VALUE
// (0x2) nor KEY_CREATE_SUB_KEY (0x4), so both changes are refused although the same user created
// the key and may write to it through another handle.
TEST_F(Registry, KeyOpenedForReadingCannotBeWritten) {
  RegistryKey created;
  ASSERT_EQ(created.Create(HKEY_CURRENT_USER, u"ReadOnly"), ERROR_SUCCESS);
  RegistryKey reading;
  ASSERT_EQ(reading.Open(HKEY_CURRENT_USER, u"ReadOnly", KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(reading.SetString(u"x", u"y"), ERROR_ACCESS_DENIED);
  RegistryKey child;
  EXPECT_EQ(child.Create(reading.get(), u"Child"), ERROR_ACCESS_DENIED);
}

TEST_F(Registry, NamesAndValuesAreStoredLiterally) {
  // The quote and semicolon would end a string and start a new statement if names were pasted into
  // SQL text. The name has to survive as plain data, for the key, the value name and the value
  // alike.
  const std::u16string hostile = u"x'); DROP TABLE reg_keys; --";
  RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, hostile), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(hostile, hostile + u"%MODULE%"), ERROR_SUCCESS);
  RegistryKey again;
  ASSERT_EQ(again.Open(HKEY_CURRENT_USER, hostile), ERROR_SUCCESS);
  std::u16string value;
  ASSERT_EQ(again.GetString(hostile, &value), ERROR_SUCCESS);
  EXPECT_EQ(value, hostile + u"%MODULE%");
}

// Covers rollback by destructor, then a nested rollback inside a committed transaction. The
// generation must stay put after the first and move after the second, or caches would be dropped
// for nothing or kept when out of date.
TEST_F(Registry, TransactionsCommitOrLeaveNothing) {
  std::uint64_t before = kel::win::RegistryGeneration();
  {
    RegistryTransaction t;
    ASSERT_EQ(t.Status(), ERROR_SUCCESS);
    RegistryKey key;
    // Creates two levels at once, so the rollback has to remove the parent as well as the leaf.
    // key is declared after t and so closes first, while the transaction is still open.
    ASSERT_EQ(key.Create(HKEY_CURRENT_USER, u"Discarded\\Deep"), ERROR_SUCCESS);
  }  // rolled back
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, u"Discarded"));
  EXPECT_EQ(kel::win::RegistryGeneration(), before);

  {
    RegistryTransaction outer;
    RegistryKey key;
    ASSERT_EQ(key.Create(HKEY_CURRENT_USER, u"Kept"), ERROR_SUCCESS);
    {
      RegistryTransaction inner;
      RegistryKey other;
      ASSERT_EQ(other.Create(HKEY_CURRENT_USER, u"InnerOnly"), ERROR_SUCCESS);
      // Undoes the inner savepoint alone. Work done earlier in outer stays pending and is kept by
      // its Commit.
      inner.Rollback();
    }
    EXPECT_EQ(outer.Commit(), ERROR_SUCCESS);
  }
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, u"Kept"));
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, u"InnerOnly"));
  EXPECT_NE(kel::win::RegistryGeneration(), before);
}

TEST_F(Registry, GenerationChangesWithWritesOnly) {
  RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, u"Gen"), ERROR_SUCCESS);
  std::uint64_t g = kel::win::RegistryGeneration();
  std::u16string value;
  // A lookup that finds nothing is still only a read, so it must not move the generation.
  EXPECT_EQ(key.GetString(u"", &value), ERROR_FILE_NOT_FOUND);
  RegistryKey same;
  ASSERT_EQ(same.Create(HKEY_CURRENT_USER, u"Gen"), ERROR_SUCCESS);  // opens; changes nothing
  EXPECT_EQ(kel::win::RegistryGeneration(), g);
  ASSERT_EQ(key.SetString(u"", u"v"), ERROR_SUCCESS);
  EXPECT_NE(kel::win::RegistryGeneration(), g);
}

// Runs body in a child process that the file modes bind even when the tests run as root (the capability to
// override them is dropped); the child's exit code is body's result.
int InChildBoundByFileModes(const std::function<int()>& body) {
  // Capabilities are dropped in a child because the test process needs its own for later tests.
  // The child leaves by _exit, so it runs neither the exit handlers nor the remaining tests it
  // inherited.
  pid_t pid = fork();
  if (pid == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface passes 64 bits as two 32-bit halves, hence two
    // entries. cap / 32 picks the entry and cap % 32 the bit: CAP_DAC_OVERRIDE is 1, so bit 1 of
    // caps[0] is cleared.
    __user_cap_data_struct caps[2] = {};
    syscall(SYS_capget, &header, caps);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) caps[cap / 32].effective &= ~(1u << (cap % 32));
    if (syscall(SYS_capset, &header, caps) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Folds a death by signal into the same number, as shells do: signal 6 gives 134. With 100 for a
  // failed capset, body should return small codes that collide with neither.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(Registry, AReadOnlyDatabaseIsReadAndRefusesChanges) {
  RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, u"Software\\Kept"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(u"Name", u"value"), ERROR_SUCCESS);
  key.Close();
  std::filesystem::permissions(world_.Registry(), std::filesystem::perms::owner_read);
  // Each step returns its own number, so a failing result names the step: 1 open, 2 read, 3 a
  // create that was not refused as expected, 4 a reported problem. The last matters because a
  // read-only database counts as usable.
  int result = InChildBoundByFileModes([] {
    RegistryKey kept;
    std::u16string value;
    if (kept.Open(HKEY_CURRENT_USER, u"Software\\Kept") != ERROR_SUCCESS) return 1;
    if (kept.GetString(u"Name", &value) != ERROR_SUCCESS || value != u"value") return 2;
    RegistryKey added;
    if (added.Create(HKEY_CURRENT_USER, u"Software\\Added") != ERROR_ACCESS_DENIED) return 3;
    return kel::win::RegistryProblem().empty() ? 0 : 4;
  });
  EXPECT_EQ(result, 0);
}

TEST_F(Registry, ADamagedDatabaseFailsAtOnceNamingTheFile) {
  std::string damaged = (world_.Root() / "damaged.db").string();
  // The fixed seed gives the same bytes on every run. They do not begin with the header SQLite
  // looks for, which leads to the "file is not a database" text expected below.
  std::mt19937 random(17);
  std::string noise(8192, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::ofstream(damaged, std::ios::binary) << noise;
  setenv("KEL_REGISTRY", damaged.c_str(), 1);
  RegistryKey key;
  EXPECT_EQ(key.Open(HKEY_CLASSES_ROOT, u"CLSID"), ERROR_BADDB) << "damaged, not busy: no waiting";
  EXPECT_EQ(kel::win::RegistryProblem(), "the registry " + damaged +
                                             " is not a usable database (file is not a database); move it away and "
                                             "register the kit's libraries again with kelregsvr");
  // Going back to the good file must clear the problem within the same process: the failure
  // belongs to the damaged path and is not remembered for later ones.
  setenv("KEL_REGISTRY", world_.Registry().c_str(), 1);
  EXPECT_EQ(kel::win::RegistryProblem(), "");
}

TEST_F(Registry, EachWorldHasItsOwnDatabaseInPrivateFolders) {
  RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, u"Outer"), ERROR_SUCCESS);
  {
    kel::testing::PrivateWorld inner;
    // Neither a nor b exists yet. Using the registry has to create the folders on the way to the
    // file, and the checks below require them to be open to their owner only.
    std::string nested = (inner.Root() / "a" / "b" / "registry.db").string();
    setenv("KEL_REGISTRY", nested.c_str(), 1);
    EXPECT_FALSE(Exists(HKEY_CURRENT_USER, u"Outer"));
    // key still refers to the outer world's database. Writing through it must fail instead of
    // landing on some key of the database now in use.
    EXPECT_EQ(key.SetString(u"", u"stale"), ERROR_KEY_DELETED);  // opened in the other database
    struct stat st {};
    ASSERT_EQ(stat((inner.Root() / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(nested.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
  }
  // The inner world has ended by now, and the path must be the outer one again even though the
  // test itself replaced KEL_REGISTRY inside the block.
  EXPECT_EQ(kel::win::RegistryPath(), world_.Registry());
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, u"Outer"));
}

TEST_F(Registry, ThreadsOfOneProcessWriteAtOnce) {
  constexpr int kThreads = 4, kKeys = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kKeys; ++i) {
        // The transaction holds the process's registry lock until it is destroyed, so the threads
        // take turns, one whole transaction at a time. Create and SetDword take part in it because
        // they run on the same thread.
        RegistryTransaction tx;
        RegistryKey key;
        std::u16string path = kel::ToUtf16("Threads\\T" + std::to_string(t) + "\\K" + std::to_string(i));
        // ERROR_SUCCESS is 0, so the chain stops at the first error. Commit is then skipped and
        // the destructor rolls back, leaving no key without its value.
        if (key.Create(HKEY_CURRENT_USER, path) || key.SetDword(u"I", static_cast<DWORD>(i)) || tx.Commit()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    RegistryKey key;
    ASSERT_EQ(key.Open(HKEY_CURRENT_USER, kel::ToUtf16("Threads\\T" + std::to_string(t))), ERROR_SUCCESS);
    EXPECT_EQ(key.SubKeys().size(), static_cast<std::size_t>(kKeys));
  }
}

TEST_F(Registry, TwoProcessesRegisterAtOnce) {
  constexpr int kKeys = 150;
  auto writer = kel::testing::BinDir() / "kel_registry_writer";
  auto a = kel::testing::ChildProcess::Start(writer, {"A", std::to_string(kKeys)}, world_.Root() / "writer-a");
  // Both writers are started before either is waited for, so that their work can overlap and each
  // has to wait out the other's locks.
  auto b = kel::testing::ChildProcess::Start(writer, {"B", std::to_string(kKeys)}, world_.Root() / "writer-b");
  EXPECT_EQ(a.Wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(b.Wait(std::chrono::seconds(60)), 0);
  for (const char16_t* prefix : {u"A", u"B"}) {
    RegistryKey key;
    ASSERT_EQ(key.Open(HKEY_CURRENT_USER, std::u16string(u"Stress\\") + prefix), ERROR_SUCCESS);
    auto names = key.SubKeys();
    // Checks both the count and each key's Writer value, so a lost registration shows up as well
    // as one stored under the wrong writer.
    ASSERT_EQ(names.size(), static_cast<std::size_t>(kKeys));
    for (const auto& name : names) {
      RegistryKey sub;
      ASSERT_EQ(sub.Open(key.get(), name), ERROR_SUCCESS);
      std::u16string writer;
      ASSERT_EQ(sub.GetString(u"Writer", &writer), ERROR_SUCCESS);
      EXPECT_EQ(writer, prefix);
    }
  }
}

}  // namespace

namespace {

// Writes the machine's registry the way a package's installation does: in a process of its own, since a
// process that has chosen the machine's registry keeps it.
void WriteMachineRegistry(const std::function<void()>& write) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 3 means the choice of registry was refused. The reason goes to stderr because the
    // parent sees only the code.
    std::string why;
    if (!kel::win::UseMachineRegistry(&why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      _exit(3);
    }
    write();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Creates the whole path if needed and sets the last key's default value. A failing ASSERT returns
// from this helper only; the caller carries on.
void SetDefault(HKEY root, const char16_t* path, std::u16string_view value) {
  RegistryKey key;
  ASSERT_EQ(key.Create(root, path), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(u"", value), ERROR_SUCCESS);
}

// Returns marker texts instead of failing, so that one comparison in the test tells a missing key
// from a key without a default value.
std::u16string DefaultOf(HKEY root, const char16_t* path) {
  RegistryKey key;
  std::u16string value;
  if (key.Open(root, path) != ERROR_SUCCESS) return u"(missing)";
  if (key.GetString(u"", &value) != ERROR_SUCCESS) return u"(no value)";
  return value;
}

}  // namespace

TEST_F(Registry, TheMachinesRegistryServesWhatTheUsersLacksAndTheUsersWins) {
  if (geteuid() != 0) GTEST_SKIP() << "writing the machine's registry needs root";
  WriteMachineRegistry([] {
    SetDefault(HKEY_CLASSES_ROOT, u"CLSID\\{A}\\InprocServer32", u"machine-a");
    SetDefault(HKEY_CLASSES_ROOT, u"CLSID\\{B}", u"machine-b");
    SetDefault(HKEY_LOCAL_MACHINE, u"Software\\Kit", u"machine-kit");
    // Written to the machine's database as well, to show below that HKEY_CURRENT_USER never falls
    // back to it.
    SetDefault(HKEY_CURRENT_USER, u"Mine", u"root's own");
  });
  // The same key as the machine's {B}, spelled in lower case. The spelling makes it possible to
  // see in the merged list which of the two was taken.
  SetDefault(HKEY_CLASSES_ROOT, u"clsid\\{b}", u"user-b");
  SetDefault(HKEY_CLASSES_ROOT, u"CLSID\\{C}", u"user-c");

  EXPECT_EQ(DefaultOf(HKEY_CLASSES_ROOT, u"CLSID\\{A}\\InprocServer32"), u"machine-a");
  EXPECT_EQ(DefaultOf(HKEY_CLASSES_ROOT, u"CLSID\\{B}"), u"user-b");
  EXPECT_EQ(DefaultOf(HKEY_LOCAL_MACHINE, u"Software\\Kit"), u"machine-kit");
  EXPECT_EQ(DefaultOf(HKEY_CURRENT_USER, u"Mine"), u"(missing)");  // the current user is the user alone
  RegistryKey clsid;
  ASSERT_EQ(clsid.Open(HKEY_CLASSES_ROOT, u"CLSID"), ERROR_SUCCESS);
  // {A} comes from the machine and {C} from the user. {b} exists in both but is listed once, in
  // the user's spelling, so the count below is 3 and not 4.
  EXPECT_EQ(clsid.SubKeys(), (std::vector<std::u16string>{u"{A}", u"{b}", u"{C}"}));
  EXPECT_EQ(DefaultOf(clsid.get(), u"{A}\\InprocServer32"), u"machine-a");  // from a key of the user's
  DWORD subKeys = 0;
  ASSERT_EQ(RegQueryInfoKeyW(clsid.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 3u);

  // What the machine registered is read, never changed, by a user's process; the user's changes are theirs.
  RegistryKey machineKey;
  // Opening with full access succeeds even on a machine key. The refusal comes only when a change
  // is tried through the handle.
  ASSERT_EQ(machineKey.Open(HKEY_CLASSES_ROOT, u"CLSID\\{A}", KEY_ALL_ACCESS), ERROR_SUCCESS);
  EXPECT_EQ(machineKey.SetString(u"", u"changed"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(machineKey.DeleteTree(u"InprocServer32"), ERROR_ACCESS_DENIED);
  // Deleting by path looks only in the user's registry, where {A} does not exist, so the answer is
  // not found, unlike the denial given through a machine handle above.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID\\{A}"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DefaultOf(HKEY_CLASSES_ROOT, u"CLSID\\{A}\\InprocServer32"), u"machine-a");
  // Removes only the user's {b}. The machine's key of that name, hidden until now, becomes visible
  // again.
  ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID\\{B}"), ERROR_SUCCESS);
  EXPECT_EQ(DefaultOf(HKEY_CLASSES_ROOT, u"CLSID\\{B}"), u"machine-b");

  // Every user may read it; nothing beside it needs writing by them.
  struct stat st {};
  ASSERT_EQ(stat(world_.MachineRegistry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A SQLite database in write-ahead mode keeps a -wal file beside it, which readers without write
  // permission to the folder could not create.
  EXPECT_FALSE(std::filesystem::exists(world_.MachineRegistry().string() + "-wal"));

  // A change of the machine's registry is a change for the caches of every process.
  const std::uint64_t before = kel::win::RegistryGeneration();
  WriteMachineRegistry([] { SetDefault(HKEY_CLASSES_ROOT, u"CLSID\\{D}", u"machine-d"); });
  EXPECT_NE(kel::win::RegistryGeneration(), before);
  EXPECT_EQ(DefaultOf(HKEY_CLASSES_ROOT, u"CLSID\\{D}"), u"machine-d");

  // A world without a machine registry reads only the user's.
  setenv("KEL_MACHINE_REGISTRY", "", 1);
  EXPECT_EQ(DefaultOf(HKEY_CLASSES_ROOT, u"CLSID\\{A}\\InprocServer32"), u"(missing)");
  EXPECT_EQ(DefaultOf(HKEY_CLASSES_ROOT, u"CLSID\\{C}"), u"user-c");
}

TEST_F(Registry, OnlyRootMayChooseTheMachinesRegistry) {
  // As a user who is not root: a child that gives up root first when the suite runs as root.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // An ordinary user's run passes straight through. As root, the child changes its user id
    // first, which cannot be undone and so must not happen in the test process.
    if (geteuid() == 0 && setuid(65534) != 0) _exit(4);
    std::string why;
    if (kel::win::UseMachineRegistry(&why)) _exit(1);
    // The exit codes tell the outcomes apart: 0 refused for the right reason, 1 wrongly allowed, 2
    // refused with another text, 4 unable to give up root.
    _exit(why.find("only root") != std::string::npos ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
