#pragma once
// A write-only IStream over a caller's fixed buffer, living on the caller's stack: what OleSaveToStream
// writes for one message lands there without any allocation. Writing past the end fails with
// STG_E_MEDIUMFULL. Reference counting is a no-op: the stream must not be kept beyond the call it is lent to.
#include <cstring>
#include <span>

#include "platform/com/Stream.h"

namespace kel::loupe {

class FixedBufferStream final : public IStream {
 public:
  explicit FixedBufferStream(std::span<BYTE> buffer) : buffer_(buffer) {}
  std::size_t Size() const { return size_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == __uuidof(ISequentialStream) || riid == IID_IStream) {
      *ppv = static_cast<IStream*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE Read(void*, ULONG, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    return STG_E_ACCESSDENIED;
  }
  HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (cb > buffer_.size() - size_) {
      full_ = true;
      return STG_E_MEDIUMFULL;
    }
    if (cb) std::memcpy(buffer_.data() + size_, pv, cb);
    size_ += cb;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }
  bool Overflowed() const { return full_; }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pos) override {
    // Writers ask where they are; nothing moves.
    if (move.QuadPart != 0 || origin != STREAM_SEEK_CUR) return STG_E_INVALIDFUNCTION;
    if (pos) pos->QuadPart = size_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_INVALIDFUNCTION; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* s, DWORD) override {
    if (!s) return STG_E_INVALIDPOINTER;
    std::memset(s, 0, sizeof *s);
    s->type = STGTY_STREAM;
    s->cbSize.QuadPart = size_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }

 private:
  std::span<BYTE> buffer_;
  std::size_t size_ = 0;
  bool full_ = false;
};

}  // namespace kel::loupe
