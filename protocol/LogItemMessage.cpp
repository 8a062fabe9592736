/*
 * Serializes a log item through its IPersistStream into a fixed-size buffer; the vector form lends
 * the writer a buffer of the largest message size and then cuts it to the length written.
 */
#include "protocol/LogItemMessage.h"

#include "platform/com/ComPtr.h"
#include "platform/com/Persist.h"
#include "protocol/internal/FixedBufferStream.h"

namespace kel::loupe {

HRESULT WriteLogItemMessage(IKelLoupeLogItem* item, std::span<BYTE> buffer, std::size_t* size) {
  if (!item || !size) return E_POINTER;
  ComPtr<IPersistStream> persist;
  HRESULT hr = item->QueryInterface(IID_PPV_ARGS(persist.Put()));
  if (FAILED(hr)) return hr;
  FixedBufferStream stream(buffer);
  hr = OleSaveToStream(persist.get(), &stream);
  // An overflow reaches the caller as its own code, whatever error the item's Save made of the
  // refused write.
  if (FAILED(hr)) return stream.Overflowed() ? KEL_E_LOGITEM_TOO_LARGE : hr;
  *size = stream.Size();
  return S_OK;
}

std::vector<BYTE> LogItemMessage(IKelLoupeLogItem* item) {
  std::vector<BYTE> bytes(kMaxMessageBytes);
  std::size_t size = 0;
  if (FAILED(WriteLogItemMessage(item, bytes, &size))) return {};
  bytes.resize(size);
  return bytes;
}

}  // namespace kel::loupe
