#pragma once
// KelStreamBuffer: a read-only IStream over bytes the caller lends it (SetBuffer). The bytes are read in
// place, never copied; the caller keeps them unchanged until it has released the object and every stream
// reference it handed out, or has set other bytes. One thread at a time.
#include "platform/com/ErrorInfo.h"
#include "platform/com/Object.h"
#include "interfaces/KelStreamBuffer.h"

namespace kel::streambuffer {

class CoKelStreamBuffer final : public com::Object<CoKelStreamBuffer, IKelStreamBuffer, IStream, ISupportErrorInfo> {
 public:
  HRESULT STDMETHODCALLTYPE GetSize(ULONG* pcbSize) override;
  HRESULT STDMETHODCALLTYPE SetBuffer(const BYTE* pBytes, ULONG cbBytes) override;

  // Reads what is left up to cb; fewer bytes than asked (the end) give S_FALSE.
  HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override;
  HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;  // STG_E_ACCESSDENIED
  // Any position from 0 to the size; before 0 gives STG_E_INVALIDFUNCTION, past the end is kept and reads
  // nothing.
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER libNewSize) override;  // STG_E_ACCESSDENIED
  HRESULT STDMETHODCALLTYPE CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                   ULARGE_INTEGER* pcbWritten) override;
  HRESULT STDMETHODCALLTYPE Commit(DWORD grfCommitFlags) override;  // nothing to commit: S_OK
  HRESULT STDMETHODCALLTYPE Revert() override;                      // nothing to revert: S_OK
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override;    // STG_E_INVALIDFUNCTION
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override;  // STG_E_INVALIDFUNCTION
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
  // A clone would outlive the caller's promise about the bytes: E_NOTIMPL.
  HRESULT STDMETHODCALLTYPE Clone(IStream** ppstm) override;

  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;

 private:
  const BYTE* bytes_ = nullptr;
  ULONG size_ = 0;
  ULONGLONG position_ = 0;
};

}  // namespace kel::streambuffer
