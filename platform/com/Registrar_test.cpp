/*
 * Runs scripts through RunRegistrarScript and then reads the registry back, so the tests check the
 * effects as well as the returned codes. One sample script serves the registration and
 * unregistration tests, while short inline scripts cover Delete and malformed input. Where a test
 * expects no change, or only a few keys left over, it compares text dumps of HKCR and HKCU taken
 * before and after.
 */
#include "platform/com/Registrar.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/testing/PrivateWorld.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"

namespace {

using kel::com::RegistrarMode;
using kel::com::Replacements;
using kel::com::RunRegistrarScript;
using kel::win::RegistryKey;

// Every key and value below a key, one line each, to compare whole trees.
void Dump(HKEY key, const std::string& path, std::string* out) {
  // Opening the empty subkey gives a separate handle to the same key. Output goes through a
  // pointer because ASSERT_EQ needs a function that returns void.
  RegistryKey k;
  if (k.Open(key, u"", KEY_READ) != ERROR_SUCCESS) return;
  for (const auto& name : k.ValueNames()) {
    DWORD type = 0, size = 0;
    // The first query only asks for the size, and the second fills a buffer of that size. The raw
    // bytes go into the dump, so a change in a terminator shows up too.
    RegQueryValueExW(k.get(), name.c_str(), nullptr, &type, nullptr, &size);
    std::string data(size, '\0');
    RegQueryValueExW(k.get(), name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size);
    *out += path + " [" + kel::ToUtf8(name) + "] type " + std::to_string(type) + " = " + data + "\n";
  }
  for (const auto& name : k.SubKeys()) {
    *out += path + "\\" + kel::ToUtf8(name) + "\n";
    RegistryKey sub;
    ASSERT_EQ(sub.Open(k.get(), name), ERROR_SUCCESS);
    Dump(sub.get(), path + "\\" + kel::ToUtf8(name), out);
  }
}

// HKLM is not dumped, so a script that writes there needs its own checks.
std::string DumpAll() {
  std::string out;
  Dump(HKEY_CLASSES_ROOT, "HKCR", &out);
  Dump(HKEY_CURRENT_USER, "HKCU", &out);
  return out;
}

// Returns a visible marker instead of failing, so a missing key or value appears in the EXPECT_EQ
// output. The default name, an empty string, reads the key's default value.
std::u16string String(HKEY root, const char16_t* path, const char16_t* name = u"") {
  RegistryKey k;
  std::u16string value;
  if (k.Open(root, path) != ERROR_SUCCESS || k.GetString(name, &value) != ERROR_SUCCESS) return u"<missing>";
  return value;
}

bool Exists(HKEY root, const char16_t* path) {
  RegistryKey k;
  return k.Open(root, path) == ERROR_SUCCESS;
}

// A raw string, so \0 and \x reach the parser as a backslash and a character. It mixes quoted and
// bare numbers, a doubled quote, both spellings of root keys, and plain, NoRemove and ForceRemove
// keys.
constexpr const char16_t* kClassScript =
    uR"(
HKCR
{
	Kel.Sample = s 'Sample class'
	{
		CLSID = s '{11111111-2222-3333-4444-555555555555}'
	}
	NoRemove CLSID
	{
		ForceRemove {11111111-2222-3333-4444-555555555555} = s 'Sample class'
		{
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Both'
			}
			'Key with spaces' = s 'it''s quoted'
			Numbers
			{
				val Decimal = d '1234'
				val Hex = d 0x10
				val Bytes = b '00ff10'
				val List = m 'one\0two'
				val Expand = e '%%HOME%%\x'
			}
		}
	}
}
HKEY_CURRENT_USER
{
	NoRemove Software
	{
		val KelSampleMarker = d 1
		'Kel Sample' { val Path = s '%MODULE%' }
	}
}
)";

class Registrar : public ::testing::Test {
 protected:
  kel::testing::PrivateWorld world_;
  // The quote in the path shows that replacement happens after the script is split: inserted
  // earlier, it would end the string at lib.
  const Replacements module_ = {{u"MODULE", u"/opt/kel/lib'sample.so"}};
};

TEST_F(Registrar, RegisterCreatesKeysAndValuesOfEveryType) {
  // A non-empty start value shows that a successful run overwrites the message.
  std::u16string message = u"untouched";
  ASSERT_EQ(RunRegistrarScript(kClassScript, RegistrarMode::Register, module_, &message), S_OK) << kel::ToUtf8(message);
  EXPECT_EQ(message, u"");
  EXPECT_EQ(kel::com::LastRegistrarError(), u"");

  const char16_t* cls = u"CLSID\\{11111111-2222-3333-4444-555555555555}";
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, cls), u"Sample class");
  // Lower-case clsid also checks that key lookup ignores case.
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, u"clsid\\{11111111-2222-3333-4444-555555555555}\\InprocServer32"),
            u"/opt/kel/lib'sample.so");
  EXPECT_EQ(
      String(HKEY_CLASSES_ROOT, u"CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32", u"ThreadingModel"),
      u"Both");
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, u"CLSID\\{11111111-2222-3333-4444-555555555555}\\Key with spaces"),
            u"it's quoted");
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, u"Kel.Sample\\CLSID"), u"{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(String(HKEY_CURRENT_USER, u"Software\\Kel Sample", u"Path"), u"/opt/kel/lib'sample.so");

  RegistryKey numbers;
  ASSERT_EQ(numbers.Open(HKEY_CLASSES_ROOT, u"CLSID\\{11111111-2222-3333-4444-555555555555}\\Numbers"), ERROR_SUCCESS);
  DWORD d = 0;
  EXPECT_EQ(numbers.GetDword(u"Decimal", &d), ERROR_SUCCESS);
  EXPECT_EQ(d, 1234u);
  EXPECT_EQ(numbers.GetDword(u"Hex", &d), ERROR_SUCCESS);
  EXPECT_EQ(d, 16u);
  BYTE bytes[8];
  DWORD size = sizeof bytes, type = 0;
  ASSERT_EQ(RegQueryValueExW(numbers.get(), u"Bytes", nullptr, &type, bytes, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  ASSERT_EQ(size, 3u);
  EXPECT_EQ(bytes[1], 0xFF);
  // Two terminated strings and the literal's own NUL, which serves as the list terminator: 4 + 4 +
  // 1 = 9 units, or 18 bytes.
  const char16_t list[] = u"one\0two\0";
  char16_t back[16];
  // The query treats size as input and output. It still holds 3 from Bytes, so it must be set back
  // to the buffer's capacity.
  size = sizeof back;
  ASSERT_EQ(RegQueryValueExW(numbers.get(), u"List", nullptr, &type, reinterpret_cast<LPBYTE>(back), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_MULTI_SZ);
  ASSERT_EQ(size, sizeof list);
  EXPECT_EQ(std::memcmp(back, list, size), 0);
  std::u16string expand;
  EXPECT_EQ(numbers.GetString(u"Expand", &expand), ERROR_SUCCESS);
  // The doubled percent signs become single ones, and the variable is stored and read back
  // unexpanded.
  EXPECT_EQ(expand, u"%HOME%\\x");
}

// Stale lies under the ForceRemove key and has to vanish; the neighbour lies beside it under the
// NoRemove key and has to survive.
TEST_F(Registrar, ForceRemoveReplacesTheSubtreeAndNoRemoveKeepsWhatIsThere) {
  RegistryKey stale, neighbour;
  ASSERT_EQ(stale.Create(HKEY_CLASSES_ROOT, u"CLSID\\{11111111-2222-3333-4444-555555555555}\\Stale"), ERROR_SUCCESS);
  ASSERT_EQ(neighbour.Create(HKEY_CLASSES_ROOT, u"CLSID\\{99999999-0000-0000-0000-000000000000}"), ERROR_SUCCESS);
  ASSERT_EQ(RunRegistrarScript(kClassScript, RegistrarMode::Register, module_), S_OK);
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, u"CLSID\\{11111111-2222-3333-4444-555555555555}\\Stale"));
  EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, u"CLSID\\{99999999-0000-0000-0000-000000000000}"));
}

TEST_F(Registrar, UnregisterLeavesOnlyNoRemoveKeysAndOtherComponentsEntries) {
  std::string before = DumpAll();
  ASSERT_EQ(RunRegistrarScript(kClassScript, RegistrarMode::Register, module_), S_OK);
  ASSERT_EQ(RunRegistrarScript(kClassScript, RegistrarMode::Unregister, module_), S_OK);
  // The two NoRemove keys remain without the values the script gave them. Appending both lines
  // works only if the first dump has no HKCU entries, since HKCR is dumped first.
  EXPECT_EQ(DumpAll(), before + "HKCR\\CLSID\nHKCU\\Software\n");

  // A plain key that another component also uses keeps that component's subkeys.
  RegistryKey other;
  ASSERT_EQ(RunRegistrarScript(kClassScript, RegistrarMode::Register, module_), S_OK);
  ASSERT_EQ(other.Create(HKEY_CLASSES_ROOT, u"Kel.Sample\\OtherComponent"), ERROR_SUCCESS);
  ASSERT_EQ(RunRegistrarScript(kClassScript, RegistrarMode::Unregister, module_), S_OK);
  // Kel.Sample itself survives because deleting a key with a subkey is refused and that error is
  // tolerated. Its CLSID subkey was removed before that attempt.
  EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, u"Kel.Sample\\OtherComponent"));
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, u"Kel.Sample\\CLSID"));
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, u"CLSID\\{11111111-2222-3333-4444-555555555555}"));

  // Unregistering what is not there is not an error.
  EXPECT_EQ(RunRegistrarScript(kClassScript, RegistrarMode::Unregister, module_), S_OK);
}

TEST_F(Registrar, DeleteRemovesAKeyOnRegistration) {
  RegistryKey old;
  ASSERT_EQ(old.Create(HKEY_CURRENT_USER, u"Software\\Old\\Deep"), ERROR_SUCCESS);
  // Delete takes Old together with Deep. The block after it must still parse, but Ignored is not
  // created.
  ASSERT_EQ(RunRegistrarScript(u"HKCU { NoRemove Software { Delete Old { Ignored } } }", RegistrarMode::Register, {}),
            S_OK);
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, u"Software\\Old"));
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, u"Software"));
}

struct MalformedCase {
  const char* label;
  const char16_t* script;
  // Counted within the case's own script, before the test puts its prefix line in front.
  const char* line;  // what the message must name
};

TEST_F(Registrar, MalformedScriptsFailNamingTheLineAndChangeNothing) {
  const MalformedCase cases[] = {
      {"unclosed block", u"HKCR\n{\n  Kel.A = s 'x'\n", "line 4"},
      {"unknown root", u"HKCR { }\nHKEY_NOWHERE { }", "line 2"},
      {"unknown type", u"HKCR {\n Kel.A = q 'x' }", "line 2"},
      {"bad number", u"HKCR {\n\n Kel.A { val N = d '12x' } }", "line 3"},
      {"number too big", u"HKCR { Kel.A { val N = d 4294967296 } }", "line 1"},
      {"unterminated string", u"HKCR {\n Kel.A = s 'x }\n}", "line 2"},
      {"val without =", u"HKCR {\n Kel.A {\n val N s 'x' } }", "line 3"},
      {"unknown replacement", u"HKCR {\n\n\n Kel.A = s '%NOPE%' }", "line 4"},
      {"stray closing brace", u"HKCR { Kel.A }\n}", "line 2"},
      {"key path", u"HKCR { 'A\\B' }", "line 1"},
  };
  RegistryKey existing;
  ASSERT_EQ(existing.Create(HKEY_CLASSES_ROOT, u"Kel.Existing"), ERROR_SUCCESS);
  // Taken after Kel.Existing is created, so a run that deleted it would alter the dump.
  std::string before = DumpAll();
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each script would change the registry first if it ran before being read whole.
    std::u16string script = std::u16string(u"HKCR { Delete Kel.Existing Kel.Created }\n") + c.script;
    std::u16string message;
    EXPECT_EQ(RunRegistrarScript(script, RegistrarMode::Register, module_, &message), DISP_E_EXCEPTION);
    std::string text = kel::ToUtf8(message);
    // The prefix line shifts every line number by one.
    std::string expected = "line " + std::to_string(std::stoi(std::string(c.line).substr(5)) + 1);
    EXPECT_EQ(text.rfind(expected + ":", 0), 0u) << text;
    EXPECT_EQ(kel::com::LastRegistrarError(), message);
    EXPECT_EQ(DumpAll(), before);
  }
}

}  // namespace
