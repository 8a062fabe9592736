/*
 * Allocates, measures and frees BSTRs, and backs the owning Bstr class with the same functions.
 * Every allocation goes through AllocateBytes, and callers hold a pointer just past the length
 * prefix, so freeing and measuring must step back over it.
 */
#include "platform/com/Bstr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/win/Text.h"

namespace {

// The byte count sits in the 4 bytes before the characters; two zero bytes follow them.
constexpr std::size_t kPrefix = sizeof(std::uint32_t);

BSTR AllocateBytes(const void* data, std::size_t byteLength) {
  // Keeps the length within the 32-bit prefix, with room for the 6 extra bytes.
  if (byteLength > 0xFFFFFFF0u) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + byteLength + sizeof(OLECHAR)));
  if (!block) return nullptr;
  std::uint32_t count = static_cast<std::uint32_t>(byteLength);
  std::memcpy(block, &count, kPrefix);
  if (data)
    std::memcpy(block + kPrefix, data, byteLength);
  else
    std::memset(block + kPrefix, 0, byteLength);
  std::memset(block + kPrefix + byteLength, 0, sizeof(OLECHAR));
  return reinterpret_cast<BSTR>(block + kPrefix);
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  return AllocateBytes(text, kel::WideLength(text) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  // Widened before multiplying: with a 64-bit size_t, 0x80000000 characters become 0x100000000
  // bytes and are refused instead of wrapping to 0.
  return AllocateBytes(text, std::size_t{length} * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* bytes, UINT byteLength) { return AllocateBytes(bytes, byteLength); }

// Null text sets the target to null and succeeds; a failed allocation leaves the old string
// untouched.
BOOL SysReAllocString(BSTR* target, const OLECHAR* text) {
  if (!target) return FALSE;
  // The new text may point into the old string: copy before freeing.
  BSTR fresh = SysAllocString(text);
  if (text && !fresh) return FALSE;
  SysFreeString(*target);
  *target = fresh;
  return TRUE;
}

void SysFreeString(BSTR text) {
  if (text) std::free(reinterpret_cast<unsigned char*>(text) - kPrefix);
}

UINT SysStringByteLen(BSTR text) {
  if (!text) return 0;
  std::uint32_t count;
  std::memcpy(&count, reinterpret_cast<unsigned char*>(text) - kPrefix, kPrefix);
  return count;
}

// Rounds down: 5 bytes count as 2 characters.
UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

namespace kel {

// An empty view gives an allocated empty string, not a null one.
Bstr::Bstr(std::u16string_view text) : b_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}

Bstr Bstr::FromUtf8(std::string_view text) { return Bstr(ToUtf16(text)); }

Bstr::Bstr(const Bstr& o) : b_(o.Copy()) {}

BSTR Bstr::Copy() const {
  if (!b_) return nullptr;
  // Copies by byte count, so embedded zeros and an odd last byte survive.
  return SysAllocStringByteLen(reinterpret_cast<const char*>(b_), SysStringByteLen(b_));
}

std::string Bstr::Utf8() const { return ToUtf8(View()); }

}  // namespace kel
