/*
 * Turns a registration script into registry changes in three stages: Split cuts the text into
 * tokens, Parser builds a tree of keys and values, and Register or Unregister walks that tree. The
 * whole script is parsed before the transaction begins, so a malformed one never reaches the
 * registry. Errors travel as exceptions, ScriptError from the first two stages and RegistryFailure
 * from the walk. RunRegistrarScript catches both and passes the outcome to Finish, which also
 * keeps the message for the calling thread.
 */
#include "platform/com/Registrar.h"

#include <optional>

#include "platform/com/Guid.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"

namespace kel::com {

namespace {

// One per thread, so a run elsewhere cannot replace a message before its own thread reads it.
thread_local std::u16string t_lastError;

std::u16string LineText(int line) { return u"line " + kel::ToUtf16(std::to_string(line)) + u": "; }

// A malformed script; carries the message naming the line.
struct ScriptError {
  std::u16string message;
};

[[noreturn]] void Fail(int line, std::u16string_view what) { throw ScriptError{LineText(line) + std::u16string(what)}; }

// --- Words ---------------------------------------------------------------------------------------------------

struct Token {
  enum class Kind { Word, String, Open, Close, Equals, End };
  Kind kind;
  std::u16string text;
  int line;
};

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == u'\v'; }

// Scans once from left to right and does not rescan inserted values, so a '%' inside a replacement
// stays as it is. An empty name yields one '%': in "%%HOME%%" the pairs at 0-1 and 6-7 each become
// '%', giving "%HOME%".
std::u16string Replace(std::u16string_view text, int line, const Replacements& replacements) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'%') {
      out += text[i];
      continue;
    }
    std::size_t end = text.find(u'%', i + 1);
    if (end == std::u16string_view::npos) Fail(line, u"a '%' without its closing '%'");
    std::u16string_view name = text.substr(i + 1, end - i - 1);
    if (name.empty()) {
      out += u'%';
    } else {
      const Replacement* found = nullptr;
      for (const Replacement& r : replacements) {
        // The loop runs on after a match, so with duplicate names the last entry wins.
        if (kel::EqualsNoCase(r.name, name)) found = &r;
      }
      if (!found) Fail(line, u"no replacement for %" + std::u16string(name) + u"%");
      out += found->value;
    }
    i = end;
  }
  return out;
}

// Ends with one End token even for empty text, which lets Parser peek without a bounds check.
// Replacement comes after a token's bounds and kind are settled, so a value with spaces, quotes or
// braces stays inside one token.
std::vector<Token> Split(std::u16string_view s, const Replacements& replacements) {
  std::vector<Token> tokens;
  int line = 1;
  std::size_t i = 0;
  while (i < s.size()) {
    char16_t c = s[i];
    if (IsSpace(c)) {
      if (c == u'\n') ++line;
      ++i;
    } else if (c == u'\'') {
      // A string may span lines; its token and its errors keep the line of the opening quote.
      int start = line;
      std::u16string text;
      for (++i;; ++i) {
        if (i >= s.size()) Fail(start, u"a string without its closing quote");
        if (s[i] == u'\'') {
          if (i + 1 < s.size() && s[i + 1] == u'\'') {
            text += u'\'';
            ++i;
            continue;
          }
          ++i;
          break;
        }
        if (s[i] == u'\n') ++line;
        text += s[i];
      }
      tokens.push_back({Token::Kind::String, Replace(text, start, replacements), start});
    } else if (c == u'=') {
      tokens.push_back({Token::Kind::Equals, u"=", line});
      ++i;
    } else {
      std::size_t end = i;
      while (end < s.size() && !IsSpace(s[end]) && s[end] != u'=' && s[end] != u'\'') ++end;
      std::u16string_view word = s.substr(i, end - i);
      i = end;
      // Only a run of one kind of brace is structure, and "{{" gives two Open tokens. A word that
      // mixes braces with other characters, such as {GUID}, stays a Word, so a block's brace must
      // not touch a bare name.
      if (word.find_first_not_of(u'{') == std::u16string_view::npos) {
        for (std::size_t n = 0; n < word.size(); ++n) tokens.push_back({Token::Kind::Open, u"{", line});
      } else if (word.find_first_not_of(u'}') == std::u16string_view::npos) {
        for (std::size_t n = 0; n < word.size(); ++n) tokens.push_back({Token::Kind::Close, u"}", line});
      } else {
        tokens.push_back({Token::Kind::Word, Replace(word, line, replacements), line});
      }
    }
  }
  tokens.push_back({Token::Kind::End, u"the end of the script", line});
  return tokens;
}

// --- The script as a tree ------------------------------------------------------------------------------------

struct Value {
  std::u16string name;  // "" for a key's default value
  DWORD type;
  std::vector<BYTE> data;
};

enum class KeyFlag { Plain, NoRemove, ForceRemove, Delete };

struct Key {
  KeyFlag flag = KeyFlag::Plain;
  std::u16string name;
  int line = 0;
  std::optional<Value> defaultValue;
  std::vector<Value> values;
  std::vector<Key> subKeys;
};

struct Root {
  HKEY hkey;
  Key body;  // NoRemove, unnamed: the root itself
};

// Recursive descent with one token of lookahead: Block calls SubKey for each entry that is not a
// val, and SubKey calls Block for a nested block. The token list does not change during parsing,
// so references from Peek and Next stay valid.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  std::vector<Root> Script() {
    std::vector<Root> roots;
    while (Peek().kind != Token::Kind::End) {
      const Token& t = Next();
      if (t.kind != Token::Kind::Word) Fail(t.line, u"expected a root key such as HKCR, found " + Quote(t));
      Root root{RootKey(t), Key{KeyFlag::NoRemove, u"", t.line, {}, {}, {}}};
      Expect(Token::Kind::Open, u"'{' after the root key");
      Block(&root.body);
      roots.push_back(std::move(root));
    }
    return roots;
  }

 private:
  const Token& Peek() const { return tokens_[pos_]; }
  // Stays on End once it is reached, so reading on yields End again instead of running off the
  // vector.
  const Token& Next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }

  static std::u16string Quote(const Token& t) { return t.kind == Token::Kind::End ? t.text : u"'" + t.text + u"'"; }

  const Token& Expect(Token::Kind kind, std::u16string_view what) {
    const Token& t = Next();
    if (t.kind != kind) Fail(t.line, u"expected " + std::u16string(what) + u", found " + Quote(t));
    return t;
  }

  static HKEY RootKey(const Token& t) {
    // The first entry's explicit std::pair fixes the element type for the braced entries after it.
    for (auto [name, key] : {std::pair{u"HKCR", HKEY_CLASSES_ROOT},
                             {u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                             {u"HKCU", HKEY_CURRENT_USER},
                             {u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                             {u"HKLM", HKEY_LOCAL_MACHINE},
                             {u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}}) {
      if (kel::EqualsNoCase(t.text, name)) return key;
    }
    Fail(t.line, u"unknown root key " + Quote(t));
  }

  // Everything up to and including the block's closing brace.
  void Block(Key* key) {
    // End needs no test here: it falls through to SubKey, which rejects it as a key name and so
    // reports the unclosed block.
    for (;;) {
      const Token& t = Peek();
      if (t.kind == Token::Kind::Close) {
        Next();
        return;
      }
      // Only the bare word counts, so a key called val has to be quoted.
      if (t.kind == Token::Kind::Word && kel::EqualsNoCase(t.text, u"val")) {
        Next();
        const Token& name = Next();
        if (name.kind != Token::Kind::Word && name.kind != Token::Kind::String) {
          Fail(name.line, u"expected a value name after 'val', found " + Quote(name));
        }
        Expect(Token::Kind::Equals, u"'=' after the value name");
        key->values.push_back(TypedValue(name.text));
        continue;
      }
      key->subKeys.push_back(SubKey());
    }
  }

  Key SubKey() {
    Key key;
    // A pointer, because it moves on to the name when the first word is a flag. A quoted 'Delete'
    // is a String and therefore an ordinary key name.
    const Token* t = &Next();
    key.line = t->line;
    if (t->kind == Token::Kind::Word) {
      for (auto [word, flag] : {std::pair{u"NoRemove", KeyFlag::NoRemove},
                                {u"ForceRemove", KeyFlag::ForceRemove},
                                {u"Delete", KeyFlag::Delete}}) {
        if (kel::EqualsNoCase(t->text, word)) {
          key.flag = flag;
          t = &Next();
          break;
        }
      }
    }
    if (t->kind != Token::Kind::Word && t->kind != Token::Kind::String) {
      Fail(t->line, u"expected a key name, found " + Quote(*t));
    }
    // Each script key is one level of the tree. An empty name would address the parent itself, as
    // Root::body does on purpose.
    if (t->text.empty() || t->text.find(u'\\') != std::u16string::npos) {
      Fail(t->line, u"a key name must be one non-empty name, found " + Quote(*t));
    }
    key.name = t->text;
    if (Peek().kind == Token::Kind::Equals) {
      Next();
      key.defaultValue = TypedValue(u"");
    }
    if (Peek().kind == Token::Kind::Open) {
      Next();
      Block(&key);
    }
    return key;
  }

  Value TypedValue(std::u16string name) {
    const Token& type = Next();
    if (type.kind != Token::Kind::Word || type.text.size() != 1) {
      Fail(type.line, u"expected a value type (s, e, d, b or m), found " + Quote(type));
    }
    const Token& v = Next();
    if (v.kind != Token::Kind::String && v.kind != Token::Kind::Word) {
      Fail(v.line, u"expected a value after the type, found " + Quote(v));
    }
    Value value{std::move(name), REG_NONE, {}};
    // Adds the text and its two-byte terminator, which counts towards a registry string's size:
    // 'Both' gives 4 * 2 + 2 = 10 bytes. It appends, so the REG_MULTI_SZ case can call it once per
    // string.
    auto putText = [&](std::u16string_view text) {
      auto* bytes = reinterpret_cast<const BYTE*>(text.data());
      value.data.insert(value.data.end(), bytes, bytes + text.size() * sizeof(char16_t));
      value.data.insert(value.data.end(), {0, 0});
    };
    switch (kel::FoldCase(type.text[0])) {
      case u's':
      case u'e':
        value.type = type.text[0] == u'e' || type.text[0] == u'E' ? REG_EXPAND_SZ : REG_SZ;
        putText(v.text);
        break;
      case u'd': {
        value.type = REG_DWORD;
        DWORD number = Number(v);
        auto* bytes = reinterpret_cast<const BYTE*>(&number);
        value.data.assign(bytes, bytes + sizeof number);
        break;
      }
      case u'b': {
        value.type = REG_BINARY;
        if (v.text.size() % 2) Fail(v.line, u"binary data needs pairs of hexadecimal digits, found " + Quote(v));
        for (std::size_t i = 0; i < v.text.size(); i += 2) {
          // The range test precedes the narrowing cast, which could otherwise turn a wide
          // character into a digit: U+0130 cut to eight bits is 0x30, '0'.
          int hi = v.text[i] < 128 ? kel::HexDigit(static_cast<char>(v.text[i])) : -1;
          int lo = v.text[i + 1] < 128 ? kel::HexDigit(static_cast<char>(v.text[i + 1])) : -1;
          if (hi < 0 || lo < 0) Fail(v.line, u"binary data needs hexadecimal digits, found " + Quote(v));
          value.data.push_back(static_cast<BYTE>(hi * 16 + lo));
        }
        break;
      }
      case u'm': {
        value.type = REG_MULTI_SZ;
        std::u16string_view rest = v.text;
        // The separator is a backslash and a zero as written in the script, not a NUL. 'one\0two'
        // becomes two terminated strings and a final NUL, 9 units or 18 bytes. A trailing
        // separator leaves rest empty and adds no extra string.
        for (std::size_t sep; (sep = rest.find(u"\\0")) != std::u16string_view::npos; rest.remove_prefix(sep + 2)) {
          putText(rest.substr(0, sep));
        }
        if (!rest.empty()) putText(rest);
        value.data.insert(value.data.end(), {0, 0});
        break;
      }
      default:
        Fail(type.line, u"unknown value type " + Quote(type) + u" (s, e, d, b or m)");
    }
    return value;
  }

  // The 0x prefix counts only with something after it; a lone "0x" is read as decimal and fails at
  // the x. The test against base keeps a to f out of decimal numbers.
  static DWORD Number(const Token& t) {
    std::u16string_view s = t.text;
    int base = 10;
    if (s.size() > 2 && s[0] == u'0' && (s[1] == u'x' || s[1] == u'X')) {
      base = 16;
      s.remove_prefix(2);
    }
    if (s.empty()) Fail(t.line, u"expected a number, found " + Quote(t));
    std::uint64_t n = 0;
    for (char16_t c : s) {
      int d = c < 128 ? kel::HexDigit(static_cast<char>(c)) : -1;
      if (d < 0 || d >= base) Fail(t.line, u"expected a number, found " + Quote(t));
      n = n * static_cast<unsigned>(base) + static_cast<unsigned>(d);
      // Checked after each digit, so n is at most 0xFFFFFFFF before the next multiplication and
      // cannot overflow 64 bits. 4294967296 fails on its last digit.
      if (n > 0xFFFFFFFFu) Fail(t.line, u"the number " + Quote(t) + u" does not fit in 32 bits");
    }
    return static_cast<DWORD>(n);
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
};

// --- Running it ----------------------------------------------------------------------------------------------

// A registry change that failed: the error and a message naming the line.
struct RegistryFailure {
  LSTATUS error;
  std::u16string message;
};

// Throws out of the whole recursive walk. The message gives the key's line, even when one of its
// values failed.
void Check(LSTATUS e, const Key& key, std::u16string_view doing) {
  if (e != ERROR_SUCCESS) {
    throw RegistryFailure{e, LineText(key.line) + std::u16string(doing) + u" '" + key.name + u"' failed with error " +
                                 kel::ToUtf16(std::to_string(e))};
  }
}

void Tolerate(LSTATUS e, LSTATUS allowed, const Key& key, std::u16string_view doing) {
  if (e != allowed) Check(e, key, doing);
}

void SetValue(HKEY key, const Value& v, const Key& owner) {
  Check(RegSetValueExW(key, v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size())), owner,
        u"setting a value of");
}

// Works top down, since a subkey is created through its parent's open handle. NoRemove and Plain
// act alike here. ForceRemove clears the subtree and then carries on to create the key anew.
void Register(HKEY parent, const Key& key) {
  if (key.flag == KeyFlag::Delete || key.flag == KeyFlag::ForceRemove) {
    Tolerate(RegDeleteTreeW(parent, key.name.c_str()), ERROR_FILE_NOT_FOUND, key, u"removing");
    if (key.flag == KeyFlag::Delete) return;
  }
  kel::win::RegistryKey k;
  Check(k.Create(parent, key.name), key, u"creating");
  if (key.defaultValue) SetValue(k.get(), *key.defaultValue, key);
  for (const Value& v : key.values) SetValue(k.get(), v, key);
  for (const Key& sub : key.subKeys) Register(k.get(), sub);
}

// Works bottom up, because RegDeleteKeyW refuses a key that still has subkeys. A plain key is
// deleted along with values the script does not list; a NoRemove key loses only its listed named
// values.
void Unregister(HKEY parent, const Key& key) {
  if (key.flag == KeyFlag::Delete) return;
  if (key.flag == KeyFlag::ForceRemove) {
    Tolerate(RegDeleteTreeW(parent, key.name.c_str()), ERROR_FILE_NOT_FOUND, key, u"removing");
    return;
  }
  kel::win::RegistryKey k;
  LSTATUS e = k.Open(parent, key.name, KEY_ALL_ACCESS);
  // A missing key has nothing beneath it to remove, so repeating an unregistration succeeds.
  if (e == ERROR_FILE_NOT_FOUND) return;
  Check(e, key, u"opening");
  for (const Key& sub : key.subKeys) Unregister(k.get(), sub);
  for (const Value& v : key.values)
    Tolerate(RegDeleteValueW(k.get(), v.name.c_str()), ERROR_FILE_NOT_FOUND, key, u"removing a value of");
  if (key.flag == KeyFlag::NoRemove) return;
  // A deleted registry key lingers until its last handle is closed, so this one is released first.
  k.Close();
  // Another component's subkeys keep a shared key alive.
  Tolerate(RegDeleteKeyW(parent, key.name.c_str()), ERROR_ACCESS_DENIED, key, u"removing");
}

HRESULT Finish(HRESULT hr, std::u16string message, std::u16string* out) {
  // The copy must come before the move below, which gives the text away.
  if (out) *out = message;
  t_lastError = std::move(message);
  return hr;
}

}  // namespace

HRESULT RunRegistrarScript(std::u16string_view script, RegistrarMode mode, const Replacements& replacements,
                           std::u16string* message) {
  std::vector<Root> roots;
  try {
    roots = Parser(Split(script, replacements)).Script();
  } catch (const ScriptError& e) {
    return Finish(DISP_E_EXCEPTION, e.message, message);
  }
  // The walk's registry calls are not handed the transaction, so it has to begin before them and
  // outlive them. A failure returns without reaching Commit.
  kel::win::RegistryTransaction transaction;
  if (LSTATUS e = transaction.Status()) {
    return Finish(HRESULT_FROM_WIN32(e),
                  u"cannot begin a registry transaction: error " + kel::ToUtf16(std::to_string(e)), message);
  }
  try {
    for (const Root& root : roots) {
      if (mode == RegistrarMode::Register) {
        Register(root.hkey, root.body);
      } else {
        Unregister(root.hkey, root.body);
      }
    }
  } catch (const RegistryFailure& f) {
    return Finish(HRESULT_FROM_WIN32(f.error), f.message, message);
  }
  if (LSTATUS e = transaction.Commit()) {
    return Finish(HRESULT_FROM_WIN32(e),
                  u"committing the registration failed with error " + kel::ToUtf16(std::to_string(e)), message);
  }
  return Finish(S_OK, u"", message);
}

HRESULT RunRegistrarScript(std::string_view utf8Script, RegistrarMode mode, const Replacements& replacements,
                           std::u16string* message) {
  // The converted string is a temporary that lives to the end of this full expression, so the view
  // stays valid throughout the call.
  return RunRegistrarScript(std::u16string_view(kel::ToUtf16(utf8Script)), mode, replacements, message);
}

std::u16string LastRegistrarError() { return t_lastError; }

}  // namespace kel::com
