#pragma once
// The registrar: runs registration scripts, the text files a component compiles into its binary.
//
//   HKCR
//   {
//     NoRemove CLSID
//     {
//       ForceRemove {GUID} = s 'Name'
//       {
//         InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Both' }
//       }
//     }
//   }
//
// Roots: HKCR / HKEY_CLASSES_ROOT, HKCU / HKEY_CURRENT_USER, HKLM / HKEY_LOCAL_MACHINE. A key is a bare word
// or a quoted name ('Key name', with '' for a quote), optionally prefixed by NoRemove, ForceRemove or Delete,
// optionally followed by "= TYPE VALUE" (its default value) and a { } block of subkeys and "val Name = TYPE
// VALUE" named values. Types: s 'text' (REG_SZ), e 'text' (REG_EXPAND_SZ), d 'number' or d number (REG_DWORD,
// decimal or 0x hexadecimal), b 'hex digits' (REG_BINARY), m 'a\0b' (REG_MULTI_SZ). %NAME% in a name or value
// is replaced from the replacement map (names compared without regard to case); %% is a single %.
// Replacement happens after the script is split into words and strings, so a value may contain quotes.
//
// Register: creates keys and sets values; ForceRemove deletes the key's subtree first; Delete deletes the
// key's subtree and skips its block. Unregister: a ForceRemove key goes with its subtree; a NoRemove key stays
// (with its default value) and its block is still processed; the named values the script gives a key are
// removed; a plain key is deleted when no subkeys are left; Delete keys are left alone.
//
// A run is one registry transaction: a failure changes nothing.
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/HResult.h"

namespace kel::com {

enum class RegistrarMode { Register, Unregister };

struct Replacement {
  std::u16string name;  // without the percent signs: u"MODULE"
  std::u16string value;
};
using Replacements = std::vector<Replacement>;

// S_OK; DISP_E_EXCEPTION for a malformed script (nothing is changed; the message names the line);
// HRESULT_FROM_WIN32(error) when the registry refuses a change (the whole run is rolled back). On failure the
// message goes to *message (when given) and to LastRegistrarError().
HRESULT RunRegistrarScript(std::u16string_view script, RegistrarMode mode, const Replacements& replacements,
                           std::u16string* message = nullptr);
// The same for a UTF-8 script (as kel_embed_text compiles them in).
HRESULT RunRegistrarScript(std::string_view utf8Script, RegistrarMode mode, const Replacements& replacements,
                           std::u16string* message = nullptr);

// The message of this thread's last failed run ("line 4: expected '{' or a key name, found '='"); empty after
// a successful run.
std::u16string LastRegistrarError();

}  // namespace kel::com
