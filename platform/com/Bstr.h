#pragma once
// BSTR: a char16_t* preceded by a 32-bit byte count and followed by a zero character. A null BSTR is the
// empty string wherever the kit says so.
#include <string>
#include <string_view>
#include <utility>

#include "platform/win/WinTypes.h"

using BSTR = OLECHAR*;

BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);  // text may be null: length characters of zero
BSTR SysAllocStringByteLen(const char* bytes, UINT byteLength);
BOOL SysReAllocString(BSTR* target, const OLECHAR* text);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);

namespace kel {

// The text of a BSTR without copying it; a null BSTR is the empty string.
inline std::u16string_view BstrView(BSTR text) {
  return text ? std::u16string_view(text, SysStringLen(text)) : std::u16string_view();
}

// An owned BSTR.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::u16string_view text);
  explicit Bstr(const char16_t* text) : Bstr(text ? std::u16string_view(text) : std::u16string_view()) {}
  static Bstr Adopt(BSTR b) { Bstr r; r.b_ = b; return r; }
  static Bstr FromUtf8(std::string_view text);

  Bstr(const Bstr& o);
  Bstr(Bstr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Bstr& operator=(Bstr o) noexcept { std::swap(b_, o.b_); return *this; }
  ~Bstr() { SysFreeString(b_); }

  BSTR get() const { return b_; }
  BSTR* Put() { SysFreeString(b_); b_ = nullptr; return &b_; }
  BSTR Detach() { return std::exchange(b_, nullptr); }
  BSTR Copy() const;  // a new BSTR for an out-parameter (null stays null)
  UINT Length() const { return SysStringLen(b_); }
  bool IsNull() const { return b_ == nullptr; }
  std::u16string_view View() const { return BstrView(b_); }
  std::string Utf8() const;

 private:
  BSTR b_ = nullptr;
};

}  // namespace kel
