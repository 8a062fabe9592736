#pragma once
// The log item a source publishes and the monitors rebuild: IKelLoupeLogItem with its parameter collection.
// Callers bind to the vtable, so the slot order below is the contract. Every readable property sits at the
// slot callers use; the slot after each one (no caller uses it) holds the matching writer, so the interface
// reads as get/put pairs.
#include "platform/com/Dispatch.h"
#include "platform/com/Variant.h"

struct IKelLoupeLogParam : IDispatch {
  using BaseInterface = IDispatch;
  KEL_INTERFACE_ID("{DABD0000-1998-11D1-B9E5-00805FCD9693}");
  virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* pbstrName) = 0;             // slot 7
  virtual HRESULT STDMETHODCALLTYPE put_Name(BSTR bstrName) = 0;               // slot 8
  virtual HRESULT STDMETHODCALLTYPE get_Value(VARIANT* pvarValue) = 0;         // slot 9
  // Copies the value; types that cannot be persisted (objects, arrays) give DISP_E_BADVARTYPE. A by-reference
  // value is stored as the value it points to.
  virtual HRESULT STDMETHODCALLTYPE put_Value(VARIANT varValue) = 0;           // slot 10
};

struct IKelLoupeLogParams : IDispatch {
  using BaseInterface = IDispatch;
  KEL_INTERFACE_ID("{DABD0001-1998-11D1-B9E5-00805FCD9693}");
  // Appends a parameter (the value as put_Value takes it); names may repeat.
  virtual HRESULT STDMETHODCALLTYPE Add(BSTR bstrName, VARIANT varValue) = 0;  // slot 7
  // Index counted from 0; outside 0..Count-1 gives DISP_E_BADINDEX. The parameter returned is the one the
  // item holds, so writing to it changes the item.
  virtual HRESULT STDMETHODCALLTYPE get_Item(LONG lIndex, IKelLoupeLogParam** ppParam) = 0;  // slot 8
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* plCount) = 0;              // slot 9
  virtual HRESULT STDMETHODCALLTYPE Clear() = 0;                               // slot 10
};

struct IKelLoupeLogItem : IDispatch {
  using BaseInterface = IDispatch;
  KEL_INTERFACE_ID("{DABD0002-1998-11D1-B9E5-00805FCD9693}");
  // Strings: a null string (never set, or set to null) and an empty one are different values and survive
  // persistence as such; the out-of-process server fills Server only when it is null.
  virtual HRESULT STDMETHODCALLTYPE get_Server(BSTR* pbstrServer) = 0;          // slot 7
  virtual HRESULT STDMETHODCALLTYPE put_Server(BSTR bstrServer) = 0;            // slot 8
  virtual HRESULT STDMETHODCALLTYPE get_Source(BSTR* pbstrSource) = 0;          // slot 9
  virtual HRESULT STDMETHODCALLTYPE put_Source(BSTR bstrSource) = 0;            // slot 10
  virtual HRESULT STDMETHODCALLTYPE get_Category(SHORT* piCategory) = 0;        // slot 11
  virtual HRESULT STDMETHODCALLTYPE put_Category(SHORT iCategory) = 0;          // slot 12
  virtual HRESULT STDMETHODCALLTYPE get_Severity(SHORT* piSeverity) = 0;        // slot 13
  virtual HRESULT STDMETHODCALLTYPE put_Severity(SHORT iSeverity) = 0;          // slot 14
  virtual HRESULT STDMETHODCALLTYPE get_Code(SHORT* piCode) = 0;                // slot 15
  virtual HRESULT STDMETHODCALLTYPE put_Code(SHORT iCode) = 0;                  // slot 16
  virtual HRESULT STDMETHODCALLTYPE get_Code32(LONG* plCode32) = 0;             // slot 17
  virtual HRESULT STDMETHODCALLTYPE put_Code32(LONG lCode32) = 0;               // slot 18
  virtual HRESULT STDMETHODCALLTYPE get_ResultCode(LONG* plResultCode) = 0;     // slot 19
  virtual HRESULT STDMETHODCALLTYPE put_ResultCode(LONG lResultCode) = 0;       // slot 20
  virtual HRESULT STDMETHODCALLTYPE get_Time(DATE* pdateTime) = 0;              // slot 21
  virtual HRESULT STDMETHODCALLTYPE put_Time(DATE dateTime) = 0;                // slot 22
  virtual HRESULT STDMETHODCALLTYPE get_FileName(BSTR* pbstrFileName) = 0;      // slot 23
  virtual HRESULT STDMETHODCALLTYPE put_FileName(BSTR bstrFileName) = 0;        // slot 24
  virtual HRESULT STDMETHODCALLTYPE get_LineNumber(LONG* plLineNumber) = 0;     // slot 25
  virtual HRESULT STDMETHODCALLTYPE put_LineNumber(LONG lLineNumber) = 0;       // slot 26
  virtual HRESULT STDMETHODCALLTYPE get_FunctionName(BSTR* pbstrFunction) = 0;  // slot 27
  virtual HRESULT STDMETHODCALLTYPE put_FunctionName(BSTR bstrFunction) = 0;    // slot 28
  virtual HRESULT STDMETHODCALLTYPE get_Description(BSTR* pbstrDescription) = 0;  // slot 29
  virtual HRESULT STDMETHODCALLTYPE put_Description(BSTR bstrDescription) = 0;    // slot 30
  virtual HRESULT STDMETHODCALLTYPE get_Parameters(IKelLoupeLogParams** ppParams) = 0;  // slot 31
  // IID and CLSID are GUIDs in braces, upper case; a fresh item holds the zero GUID. The writers take the
  // braced form in either case, and null or "" for the zero GUID; other text gives E_INVALIDARG.
  virtual HRESULT STDMETHODCALLTYPE get_IID(BSTR* pbstrIID) = 0;                // slot 32
  virtual HRESULT STDMETHODCALLTYPE put_IID(BSTR bstrIID) = 0;                  // slot 33
  virtual HRESULT STDMETHODCALLTYPE get_CLSID(BSTR* pbstrCLSID) = 0;            // slot 34
  virtual HRESULT STDMETHODCALLTYPE put_CLSID(BSTR bstrCLSID) = 0;              // slot 35
};

inline constexpr IID IID_IKelLoupeLogParam = IKelLoupeLogParam::kIID;
inline constexpr IID IID_IKelLoupeLogParams = IKelLoupeLogParams::kIID;
inline constexpr IID IID_IKelLoupeLogItem = IKelLoupeLogItem::kIID;

// Our log item class (outside/KelLoupeLogItem), in the maker's family of common classes.
inline constexpr CLSID CLSID_KelLoupeLogItem = ::kel::MakeGuid("{DABAC0A1-1998-11D1-B9E5-00805FCD9693}");

namespace kel::loupe {
// One data-pipe message: the 16-byte class id and the item's persisted data.
inline constexpr std::size_t kMaxMessageBytes = 1024;
inline constexpr std::size_t kClassIdBytes = 16;
inline constexpr std::size_t kMaxItemDataBytes = kMaxMessageBytes - kClassIdBytes;
}  // namespace kel::loupe

// The item's Save refuses data that would not fit one data-pipe message (FACILITY_ITF, code 0x7101).
inline constexpr HRESULT KEL_E_LOGITEM_TOO_LARGE = KEL_HR(0x80047101);
// Persisted data that is not a log item of a known layout version (FACILITY_ITF, code 0x7102).
inline constexpr HRESULT KEL_E_LOGITEM_FORMAT = KEL_HR(0x80047102);
