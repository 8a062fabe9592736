#pragma once
// The stream buffer the monitors rebuild each data-pipe message through: SetBuffer hands it the bytes, and its
// IStream reads them from position 0.
#include "platform/com/Stream.h"

struct IKelStreamBuffer : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{DABA8074-1998-11D1-B9E5-00805FCD9693}");
  // Slot 3: the size of the bytes set, so a holder can tell how much the stream covers. The kit never calls it.
  virtual HRESULT STDMETHODCALLTYPE GetSize(ULONG* pcbSize) = 0;
  // Slot 4: after this call the object's IStream reads exactly these bytes, from position 0. The bytes are read
  // in place: the caller keeps them unchanged until it has released the object or set other bytes (null with
  // a count of 0 sets none), so one object can serve message after message. Null with a non-zero count gives
  // E_POINTER.
  virtual HRESULT STDMETHODCALLTYPE SetBuffer(const BYTE* pBytes, ULONG cbBytes) = 0;
};
inline constexpr IID IID_IKelStreamBuffer = IKelStreamBuffer::kIID;

inline constexpr CLSID CLSID_KelStreamBuffer = ::kel::MakeGuid("{DABAC064-1998-11D1-B9E5-00805FCD9693}");
