/*
 * Serves a caller's memory as a read-only stream. SetBuffer stores the pointer and size and
 * rewinds; Read, Seek and CopyTo then share one position, which may lie beyond the end. Methods
 * that would change the bytes are refused. Nothing here locks or owns the memory.
 */
#include "outside/KelStreamBuffer/CoKelStreamBuffer.h"

#include <algorithm>
#include <cstring>

namespace kel::streambuffer {

HRESULT CoKelStreamBuffer::GetSize(ULONG* pcbSize) {
  if (!pcbSize) return E_POINTER;
  *pcbSize = size_;
  return S_OK;
}

HRESULT CoKelStreamBuffer::SetBuffer(const BYTE* pBytes, ULONG cbBytes) {
  // Null with a count of 0 is allowed and gives an empty stream. A refused call returns before the
  // members are touched, so the earlier buffer and position stay in use.
  if (!pBytes && cbBytes != 0) {
    ComPtr<ICreateErrorInfo> create;
    if (SUCCEEDED(CreateErrorInfo(create.Put()))) {
      create->SetGUID(IID_IKelStreamBuffer);
      std::u16string source = u"KelStreamBuffer", text = u"SetBuffer: null bytes with a non-zero count";
      create->SetSource(source.data());
      create->SetDescription(text.data());
      if (auto info = create.As<IErrorInfo>()) SetErrorInfo(0, info.get());
    }
    return E_POINTER;
  }
  bytes_ = pBytes;
  size_ = cbBytes;
  position_ = 0;
  return S_OK;
}

HRESULT CoKelStreamBuffer::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  if (!pv && cb != 0) return STG_E_INVALIDPOINTER;
  // Seek may leave the position past the end, where the unsigned subtraction would wrap to a huge
  // number. With 5 bytes at position 2, a request for 8 has 3 left: it copies 3 and returns
  // S_FALSE.
  ULONGLONG left = position_ < size_ ? size_ - position_ : 0;
  ULONG count = static_cast<ULONG>(std::min<ULONGLONG>(cb, left));
  // With nothing to copy, bytes_ may still be null, so memcpy is skipped.
  if (count) std::memcpy(pv, bytes_ + position_, count);
  position_ += count;
  if (pcbRead) *pcbRead = count;
  return count == cb ? S_OK : S_FALSE;
}

HRESULT CoKelStreamBuffer::Write(const void*, ULONG, ULONG* pcbWritten) {
  if (pcbWritten) *pcbWritten = 0;
  return STG_E_ACCESSDENIED;
}

HRESULT CoKelStreamBuffer::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) {
  LONGLONG base = 0;
  switch (dwOrigin) {
    case STREAM_SEEK_SET: base = 0; break;
    case STREAM_SEEK_CUR: base = static_cast<LONGLONG>(position_); break;
    case STREAM_SEEK_END: base = size_; break;
    default: return STG_E_INVALIDFUNCTION;
  }
  // At position 4 a move of -5 from the current position gives -1, which is refused and leaves
  // position_ as it was.
  LONGLONG target = base + dlibMove.QuadPart;
  if ((dlibMove.QuadPart < 0 && target > base) || target < 0) return STG_E_INVALIDFUNCTION;
  position_ = static_cast<ULONGLONG>(target);
  if (plibNewPosition) plibNewPosition->QuadPart = position_;
  return S_OK;
}

HRESULT CoKelStreamBuffer::SetSize(ULARGE_INTEGER) { return STG_E_ACCESSDENIED; }

HRESULT CoKelStreamBuffer::CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                  ULARGE_INTEGER* pcbWritten) {
  if (!pstm) return STG_E_INVALIDPOINTER;
  ULONGLONG left = position_ < size_ ? size_ - position_ : 0;
  // The cast loses nothing: left is never more than size_, itself a ULONG.
  ULONG count = static_cast<ULONG>(std::min<ULONGLONG>(cb.QuadPart, left));
  ULONG written = 0;
  HRESULT hr = count ? pstm->Write(bytes_ + position_, count, &written) : S_OK;
  position_ += count;
  if (pcbRead) pcbRead->QuadPart = count;
  if (pcbWritten) pcbWritten->QuadPart = written;
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CoKelStreamBuffer::Commit(DWORD) { return S_OK; }
HRESULT CoKelStreamBuffer::Revert() { return S_OK; }
HRESULT CoKelStreamBuffer::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return STG_E_INVALIDFUNCTION; }
HRESULT CoKelStreamBuffer::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return STG_E_INVALIDFUNCTION; }

HRESULT CoKelStreamBuffer::Stat(STATSTG* pstatstg, DWORD) {
  if (!pstatstg) return STG_E_INVALIDPOINTER;
  // Zeroing also leaves the name null whatever flag was passed, so the caller has no string to
  // free.
  std::memset(pstatstg, 0, sizeof *pstatstg);
  pstatstg->type = STGTY_STREAM;
  pstatstg->cbSize.QuadPart = size_;
  return S_OK;
}

HRESULT CoKelStreamBuffer::Clone(IStream** ppstm) {
  if (ppstm) *ppstm = nullptr;
  return E_NOTIMPL;
}

HRESULT CoKelStreamBuffer::InterfaceSupportsErrorInfo(REFIID riid) {
  // SetBuffer, a method of this interface, is the one that sets an error object; the IStream
  // methods return bare codes.
  return riid == IID_IKelStreamBuffer ? S_OK : S_FALSE;
}

}  // namespace kel::streambuffer
