/*
 * Implements an IStream over a byte vector that clones share, each stream adding only its own
 * position. Read, Write and CopyTo work from that position and advance it, while Write and SetSize
 * change the vector's length through Resize. CreateMemoryStream starts from a copy of the caller's
 * bytes, CreateStreamOnHGlobal from an empty vector.
 */
#include "platform/com/MemoryStream.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kel::com {
namespace {

// A stream larger than this cannot be held in memory here anyway; it keeps size arithmetic far from overflow.
constexpr ULONGLONG kMaxSize = ULONGLONG{1} << 48;
constexpr DWORD kStgmReadWrite = 2;

// Turns a size over the limit and a failed allocation into the same error code, so neither
// exception leaves the stream's methods. New bytes are zero, which is what fills gaps, and a
// failed resize leaves the content as it was.
HRESULT Resize(MemoryStream::Bytes& bytes, ULONGLONG size) {
  if (size > kMaxSize) return STG_E_MEDIUMFULL;
  try {
    bytes.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return STG_E_MEDIUMFULL;
  } catch (const std::length_error&) {
    return STG_E_MEDIUMFULL;
  }
  return S_OK;
}

}  // namespace

HRESULT MemoryStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  if (pcbRead) *pcbRead = 0;
  if (!pv && cb) return STG_E_INVALIDPOINTER;
  ULONGLONG size = bytes_->size();
  // The position can lie past the end after a seek or a shrink, and size - position_ would then
  // wrap, so that case is settled first. With 5 bytes, position 3 and cb 8, n is 2 and the result
  // S_FALSE.
  ULONG n = position_ >= size ? 0 : static_cast<ULONG>(std::min<ULONGLONG>(cb, size - position_));
  if (n) std::memcpy(pv, bytes_->data() + position_, n);
  position_ += n;
  if (pcbRead) *pcbRead = n;
  return n < cb ? S_FALSE : S_OK;
}

HRESULT MemoryStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
  if (pcbWritten) *pcbWritten = 0;
  if (!pv && cb) return STG_E_INVALIDPOINTER;
  // Must come before the resize: with the position past the end, an empty write would otherwise
  // grow the stream.
  if (cb == 0) return S_OK;
  // Seek keeps the position at or below 2^63 - 1, so adding a 32-bit count cannot wrap.
  ULONGLONG end = position_ + cb;
  if (end > bytes_->size()) {
    HRESULT hr = Resize(*bytes_, end);
    if (FAILED(hr)) return hr;
  }
  std::memcpy(bytes_->data() + position_, pv, cb);
  position_ = end;
  if (pcbWritten) *pcbWritten = cb;
  return S_OK;
}

HRESULT MemoryStream::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) {
  LONGLONG base;
  switch (dwOrigin) {
    case STREAM_SEEK_SET: base = 0; break;
    case STREAM_SEEK_CUR: base = static_cast<LONGLONG>(position_); break;
    case STREAM_SEEK_END: base = static_cast<LONGLONG>(bytes_->size()); break;
    default: return STG_E_INVALIDFUNCTION;
  }
  LONGLONG target;
  // The target is checked before position_ changes, so a refused seek has no effect. In a 10-byte
  // stream, -11 from the end gives -1 and is refused, while 5 gives 15 and is accepted.
  if (__builtin_add_overflow(base, dlibMove.QuadPart, &target) || target < 0) return STG_E_INVALIDFUNCTION;
  position_ = static_cast<ULONGLONG>(target);
  if (plibNewPosition) plibNewPosition->QuadPart = position_;
  return S_OK;
}

HRESULT MemoryStream::SetSize(ULARGE_INTEGER libNewSize) { return Resize(*bytes_, libNewSize.QuadPart); }

HRESULT MemoryStream::CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) {
  if (pcbRead) pcbRead->QuadPart = 0;
  if (pcbWritten) pcbWritten->QuadPart = 0;
  if (!pstm) return STG_E_INVALIDPOINTER;
  // Through a buffer of our own: the target may be this stream or a clone, whose writes move our bytes.
  constexpr ULONG kChunk = 64 * 1024;
  std::vector<BYTE> chunk;
  ULONGLONG left = cb.QuadPart, read = 0, written = 0;
  HRESULT hr = S_OK;
  while (left > 0 && position_ < bytes_->size()) {
    // The size is read afresh on each pass, since writing to a clone may have grown the shared
    // bytes.
    auto n = static_cast<ULONG>(std::min<ULONGLONG>({left, kChunk, bytes_->size() - position_}));
    chunk.assign(bytes_->data() + position_, bytes_->data() + position_ + n);
    // Advance before writing: if the target is this very stream, the chunk then lands after the
    // bytes just read and not on top of them.
    position_ += n;
    read += n;
    left -= n;
    ULONG done = 0;
    hr = pstm->Write(chunk.data(), n, &done);
    written += done;
    if (FAILED(hr)) break;
    // A short write reported as success still ends the copy with an error, because the next pass
    // would skip the bytes that were not taken.
    if (done < n) {
      hr = STG_E_MEDIUMFULL;
      break;
    }
  }
  if (pcbRead) pcbRead->QuadPart = read;
  if (pcbWritten) pcbWritten->QuadPart = written;
  return FAILED(hr) ? hr : S_OK;
}

HRESULT MemoryStream::Stat(STATSTG* pstatstg, DWORD) {
  if (!pstatstg) return STG_E_INVALIDPOINTER;
  *pstatstg = STATSTG{};
  pstatstg->pwcsName = nullptr;  // a memory stream has no name
  pstatstg->type = STGTY_STREAM;
  pstatstg->cbSize.QuadPart = bytes_->size();
  pstatstg->grfMode = kStgmReadWrite;
  return S_OK;
}

HRESULT MemoryStream::Clone(IStream** ppstm) {
  if (!ppstm) return STG_E_INVALIDPOINTER;
  // Passing the shared_ptr shares the bytes and keeps them alive until the last stream using them
  // is gone; the position is copied once.
  return CreateObject<MemoryStream>(nullptr, IID_PPV_ARGS(ppstm), bytes_, position_);
}

HRESULT CreateMemoryStream(const void* bytes, std::size_t size, IStream** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!bytes && size) return E_POINTER;
  std::shared_ptr<MemoryStream::Bytes> content;
  try {
    auto* begin = static_cast<const BYTE*>(bytes);
    content = std::make_shared<MemoryStream::Bytes>(begin, begin + size);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return CreateObject<MemoryStream>(nullptr, IID_PPV_ARGS(out), std::move(content), 0);
}

}  // namespace kel::com

HRESULT CreateStreamOnHGlobal(void* hGlobal, BOOL, IStream** ppstm) {
  if (!ppstm) return E_INVALIDARG;
  *ppstm = nullptr;
  if (hGlobal) return E_INVALIDARG;  // there is no global memory to wrap; the stream always owns its bytes
  return kel::com::CreateObject<kel::com::MemoryStream>(nullptr, IID_PPV_ARGS(ppstm));
}
