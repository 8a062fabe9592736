#pragma once
// The persisted layout of a log item (FORMAT.md beside this file): a writer into a fixed buffer that counts
// what it would need past the end, and a reader over a stream that refuses anything malformed.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/com/Guid.h"
#include "platform/com/Stream.h"
#include "platform/com/Variant.h"
#include "interfaces/KelLoupeLogItem.h"

namespace kel::logitem {

inline constexpr std::uint16_t kFormatVersion = 1;
// Category to CLSID: the fields between the version and the first string, all of fixed size.
inline constexpr std::size_t kFixedFieldBytes = 58;
// A string's byte count that stands for a null string (no bytes follow).
inline constexpr std::uint32_t kNullStringCount = 0xFFFFFFFFu;
// A string length, in characters, that stands for the null string.
inline constexpr std::uint32_t kNullTextLength = 0xFFFFFFFFu;

// A string property: nullopt is the null string, which is not the empty one.
using OptionalText = std::optional<std::u16string>;
using TextView = std::optional<std::u16string_view>;

OptionalText TextFromBstr(BSTR text);   // null stays null; "" is empty
BSTR BstrFromText(TextView text);  // a fresh BSTR; null stays null

// Whether a value of this type can be stored in a parameter (and so persisted).
bool IsStorableType(VARTYPE vt);
// Copies value into *out (cleared first), dereferencing a by-reference value; DISP_E_BADVARTYPE for types that
// cannot be stored.
HRESULT CopyStorableValue(const VARIANT& value, VARIANT* out);

// Writes little-endian fields into a buffer. Past the end it keeps counting, so Needed() is the full size
// and Fits() says whether everything landed.
class Writer {
 public:
  explicit Writer(std::span<BYTE> buffer) : buffer_(buffer) {}
  void U16(std::uint16_t v) { Put(&v, 2); }
  void U32(std::uint32_t v) { Put(&v, 4); }
  void F64(double v) { Put(&v, 8); }
  void Guid(const GUID& g);
  void Text(TextView text);
  void Text(std::u16string_view text);
  // The type word and its payload; the value must be storable.
  void Value(const VARIANT& value);

  std::size_t Needed() const { return needed_; }
  bool Fits() const { return needed_ <= buffer_.size(); }

 private:
  void Put(const void* bytes, std::size_t count);
  std::span<BYTE> buffer_;
  std::size_t needed_ = 0;
};

// Reads the fields back. Every failure is a failure HRESULT: the stream's own, STG_E_READFAULT when the
// stream ends early, KEL_E_LOGITEM_FORMAT for bytes that are no valid field.
//
// A stream read per field costs more than most fields, so when the stream can tell where it is, ReadAhead
// takes what one item's data can hold in one go and Finish seeks back to just after the bytes used: the
// stream then stands where sequential reads would have left it. A stream that cannot tell is read field by
// field.
class Reader {
 public:
  explicit Reader(IStream* stream) : stream_(stream) {}
  HRESULT ReadAhead();
  HRESULT Finish();
  HRESULT Bytes(void* out, std::size_t count);
  HRESULT U16(std::uint16_t* v) { return Bytes(v, 2); }
  HRESULT U32(std::uint32_t* v) { return Bytes(v, 4); }
  HRESULT F64(double* v) { return Bytes(v, 8); }
  HRESULT Text(OptionalText* text);
  // A string's characters into `into`, which holds the longest a valid item can have; *length is their
  // number, or kNullTextLength for the null string.
  static constexpr std::size_t kMaxTextChars = loupe::kMaxItemDataBytes / 2;
  HRESULT Text(std::span<char16_t, kMaxTextChars> into, std::uint32_t* length);
  HRESULT Value(VARIANT* value);  // *value is cleared first

 private:
  IStream* stream_;
  bool ahead_ = false;
  ULONGLONG start_ = 0;  // the stream's position at the read ahead
  std::size_t size_ = 0;  // bytes read ahead
  std::size_t used_ = 0;
  BYTE buffer_[loupe::kMaxItemDataBytes];
};

}  // namespace kel::logitem
