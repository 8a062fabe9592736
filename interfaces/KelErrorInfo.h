#pragma once
// The kit's error object as its users see it: the standard error object extended with call-site entries and
// named properties (IKelErrorInfo, IKelErrorInfo2), and the read-only view the error log receives
// (IKelErrorRecord). Strings are BSTRs; every method that returns a string first frees the string the
// caller's variable holds, so pass variables that are null or own their string.
#include "platform/com/Bstr.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/Guid.h"
#include "platform/win/Time.h"

// The class id an error object reports through IPersist::GetClassID.
inline constexpr CLSID CLSID_KelErrorInfo = kel::MakeGuid("{DABAC065-1998-11D1-B9E5-00805FCD9693}");

struct IKelErrorInfo : IErrorInfo {
  using BaseInterface = IErrorInfo;
  KEL_INTERFACE_ID("{DABA8054-1998-11D1-B9E5-00805FCD9693}");
  // Appends one call-site entry; the file is reduced to the part after its last backslash. Null GUID
  // pointers count as the zero GUID, null strings as empty ones.
  virtual HRESULT STDMETHODCALLTYPE AddEntry(const GUID* pClassID, const GUID* pInterfaceID, BSTR bstrFunction,
                                             BSTR bstrFile, LONG lLine, BSTR bstrDescription) = 0;      // slot 8
  virtual HRESULT STDMETHODCALLTYPE GetInfo(FILETIME* pTime, LONG* plCategory, DWORD* pdwCode,
                                            HRESULT* phrResult) = 0;                                     // slot 9
  // S_FALSE when lIndex is past the last property name (names added twice are listed twice).
  virtual HRESULT STDMETHODCALLTYPE GetProperty(LONG lIndex, BSTR* pbstrName, BSTR* pbstrValue) = 0;  // slot 10
  // S_FALSE when lIndex is past the last entry; entry 0 is where the error arose.
  virtual HRESULT STDMETHODCALLTYPE GetEntry(LONG lIndex, GUID* pClassID, GUID* pInterfaceID, BSTR* pbstrFunction,
                                             BSTR* pbstrFile, LONG* plLine, BSTR* pbstrDescription) = 0;  // slot 11
  virtual HRESULT STDMETHODCALLTYPE GetResultCode(HRESULT* phrResult) = 0;                               // slot 12
};
inline constexpr IID IID_IKelErrorInfo = IKelErrorInfo::kIID;

// Only on error objects of this kit's own modules; the test logger's objects lack it.
struct IKelErrorInfo2 : IKelErrorInfo {
  using BaseInterface = IKelErrorInfo;
  KEL_INTERFACE_ID("{DABA844E-1998-11D1-B9E5-00805FCD9693}");
  virtual HRESULT STDMETHODCALLTYPE SetInfo(LONG lCategory, DWORD dwCode, HRESULT hrResult) = 0;  // slot 13
  // Sets the value of bstrName and appends the name to the name list even when it is already there.
  virtual HRESULT STDMETHODCALLTYPE AddProperty(BSTR bstrName, BSTR bstrValue) = 0;  // slot 14
};
inline constexpr IID IID_IKelErrorInfo2 = IKelErrorInfo2::kIID;

// The read-only view handed to the error log.
struct IKelErrorRecord : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{DABA805D-1998-11D1-B9E5-00805FCD9693}");
  virtual HRESULT STDMETHODCALLTYPE GetInfo(FILETIME* pTime, LONG* plCategory, DWORD* pdwCode,
                                            HRESULT* phrResult) = 0;  // slot 3
  virtual HRESULT STDMETHODCALLTYPE GetProperty(LONG lIndex, BSTR* pbstrName, BSTR* pbstrValue) = 0;  // slot 4
  virtual HRESULT STDMETHODCALLTYPE GetEntry(LONG lIndex, GUID* pClassID, GUID* pInterfaceID, BSTR* pbstrFunction,
                                             BSTR* pbstrFile, LONG* plLine, BSTR* pbstrDescription) = 0;  // slot 5
  // The versions of the module that holds the error object's code; E_POINTER for any null pointer.
  virtual HRESULT STDMETHODCALLTYPE GetFileVersion(WORD* pwMajor, WORD* pwMinor, WORD* pwBuild,
                                                   WORD* pwRevision) = 0;  // slot 6
  virtual HRESULT STDMETHODCALLTYPE GetProductVersion(WORD* pwMajor, WORD* pwMinor, WORD* pwBuild,
                                                      WORD* pwRevision) = 0;  // slot 7
};
inline constexpr IID IID_IKelErrorRecord = IKelErrorRecord::kIID;
