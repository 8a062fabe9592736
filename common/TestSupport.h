#pragma once
// Helpers shared by the framework's tests: reading an error object's fields and building streams.
#include <string>
#include <vector>

#include "platform/com/ComPtr.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/Persist.h"
#include "platform/com/Stream.h"
#include "interfaces/KelErrorInfo.h"

namespace kel::test {

struct EntryView {
  GUID classId{};
  GUID interfaceId{};
  std::u16string function, file;
  LONG line = 0;
  std::u16string description;
};

struct ErrorView {
  FILETIME time{};
  LONG category = -1;
  DWORD code = 0;
  HRESULT result = 0;
  std::vector<EntryView> entries;
  std::vector<std::pair<std::u16string, std::u16string>> properties;
};

ErrorView Read(IKelErrorInfo* error);
// Takes the thread's error object (null when there is none).
ComPtr<IErrorInfo> TakeThreadError();
// The thread's error object as a kit error object; fails the test when there is none.
ErrorView TakeThreadKelError();

std::vector<BYTE> SaveToBytes(IPersistStream* object);
ComPtr<IStream> StreamOver(const std::vector<BYTE>& bytes);
ULONGLONG Position(IStream* stream);

// Little-endian builder for hand-made persisted layouts.
struct Bytes {
  std::vector<BYTE> data;
  Bytes& U32(std::uint32_t v);
  Bytes& Guid(const GUID& g);
  Bytes& Text(std::u16string_view text);  // count (with terminator) then text and terminator
};

}  // namespace kel::test
