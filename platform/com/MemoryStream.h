#pragma once
// The memory stream behind CreateStreamOnHGlobal and kel::com::CreateMemoryStream.
//
// Reads past the end return S_FALSE with the bytes that exist; writes past the end grow the stream (a gap
// left by seeking beyond the end reads as zeros); seeking to a negative position fails with
// STG_E_INVALIDFUNCTION and leaves the position alone. A clone shares the bytes and has its own position.
// Not locked: a stream and its clones are used by one thread at a time (hand a stream over, do not share it).
#include <memory>
#include <string_view>
#include <vector>

#include "platform/com/Object.h"
#include "platform/com/Stream.h"

namespace kel::com {

class MemoryStream final : public Object<MemoryStream, IStream> {
 public:
  using Bytes = std::vector<BYTE>;
  explicit MemoryStream(std::shared_ptr<Bytes> bytes = std::make_shared<Bytes>(), ULONGLONG position = 0)
      : bytes_(std::move(bytes)), position_(position) {}

  // The whole content, whatever the position; valid until the next write or size change.
  std::basic_string_view<BYTE> Content() const { return {bytes_->data(), bytes_->size()}; }
  ULONGLONG Position() const { return position_; }

  HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override;
  HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER libNewSize) override;
  HRESULT STDMETHODCALLTYPE CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                   ULARGE_INTEGER* pcbWritten) override;
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  // Memory streams have no region locks.
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
  HRESULT STDMETHODCALLTYPE Clone(IStream** ppstm) override;

 private:
  std::shared_ptr<Bytes> bytes_;
  ULONGLONG position_;
};

}  // namespace kel::com
