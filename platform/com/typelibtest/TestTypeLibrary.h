/*
 * Describes one set of interfaces twice: as C++ declarations that a class can implement, and as
 * constant tables that can be read at run time. The tables build up in layers, from parameters to
 * members to types to the library, and each layer refers to the one before it, so the order of
 * definition matters. The interface and its table have to be changed together, since names, slots
 * and parameter types are written out in both.
 */
#pragma once
// A small type library for the type information tests: one dual interface with every parameter form the
// kit's interfaces use, one event dispinterface and a class naming both. The test binary
// libkel_typelibtest.so carries it, so LoadRegTypeLib can be tried on a real registration.
#include "platform/com/TypeDescription.h"

inline constexpr GUID LIBID_KelTestLib = kel::MakeGuid("{7A1E2000-0000-4000-8000-0000000000A1}");
inline constexpr CLSID CLSID_KelTestSubject = kel::MakeGuid("{7A1E2003-0000-4000-8000-0000000000A1}");
inline constexpr IID DIID__IKelTestEvents = kel::MakeGuid("{7A1E2002-0000-4000-8000-0000000000A1}");

// The numbers beside the methods are vtable slots: IUnknown fills 0 to 2 and IDispatch 3 to 6, so
// the first method here is 7. Inserting or moving a method shifts the slots after it, and
// kSubjectMembers must follow.
struct IKelTestSubject : IDispatch {
  using BaseInterface = IDispatch;
  KEL_INTERFACE_ID("{7A1E2001-0000-4000-8000-0000000000A1}");
  virtual HRESULT STDMETHODCALLTYPE Add(LONG a, SHORT b, double* pSum) = 0;                         // 7
  virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* pbstrName) = 0;                                  // 8
  virtual HRESULT STDMETHODCALLTYPE put_Name(BSTR bstrName) = 0;                                    // 9
  virtual HRESULT STDMETHODCALLTYPE GetFilter(BSTR bstrServer, BSTR* pbstrFilter) = 0;              // 10
  virtual HRESULT STDMETHODCALLTYPE Fail(LONG lCode) = 0;                                           // 11
  virtual HRESULT STDMETHODCALLTYPE Describe(VARIANT vValue, VARIANT_BOOL bFlag, DATE dtWhen,
                                             BSTR* pbstrText) = 0;                                  // 12
  virtual HRESULT STDMETHODCALLTYPE Twice(LONG* plValue) = 0;                                       // 13
  virtual HRESULT STDMETHODCALLTYPE Echo(IKelTestSubject* pOther, IDispatch** ppEcho) = 0;          // 14
};
inline constexpr IID IID_IKelTestSubject = IKelTestSubject::kIID;

namespace kel::com::testlib {

// A result pointer is written as the type it points to plus VT_BYREF, so double* becomes VT_R8 |
// VT_BYREF.
inline constexpr ParamDescription kAddParams[] = {
    {u"a", VT_I4}, {u"b", VT_I2}, {u"pSum", VT_R8 | VT_BYREF, ParamDirection::Retval}};
// The result is marked Out and not Retval, unlike the string result of Describe, so both forms are
// covered.
inline constexpr ParamDescription kGetFilterParams[] = {
    {u"bstrServer", VT_BSTR}, {u"pbstrFilter", VT_BSTR | VT_BYREF, ParamDirection::Out}};
inline constexpr ParamDescription kFailParams[] = {{u"lCode", VT_I4}};
inline constexpr ParamDescription kDescribeParams[] = {{u"vValue", VT_VARIANT},
                                                       {u"bFlag", VT_BOOL},
                                                       {u"dtWhen", VT_DATE},
                                                       {u"pbstrText", VT_BSTR | VT_BYREF, ParamDirection::Retval}};
// Twice reads the value before it overwrites it, hence InOut.
inline constexpr ParamDescription kTwiceParams[] = {{u"plValue", VT_I4 | VT_BYREF, ParamDirection::InOut}};
// A dual interface derives from IDispatch, so both pointers are described as VT_DISPATCH although
// pOther has a more specific C++ type.
inline constexpr ParamDescription kEchoParams[] = {
    {u"pOther", VT_DISPATCH}, {u"ppEcho", VT_DISPATCH | VT_BYREF, ParamDirection::Retval}};

// The second number in each row is the slot from the interface above, and Bind names the same
// method. Reading and writing Name share the first number, 2, which makes them one property, but
// they need two rows because their slots are 8 and 9.
inline constexpr MemberDescription kSubjectMembers[] = {
    Method(u"Add", 1, 7, kAddParams, Bind<&IKelTestSubject::Add>),
    PropertyGet(u"Name", 2, 8, kRetval<VT_BSTR>, Bind<&IKelTestSubject::get_Name>),
    PropertyPut(u"Name", 2, 9, kValue<VT_BSTR>, Bind<&IKelTestSubject::put_Name>),
    Method(u"GetFilter", 3, 10, kGetFilterParams, Bind<&IKelTestSubject::GetFilter>),
    Method(u"Fail", 4, 11, kFailParams, Bind<&IKelTestSubject::Fail>),
    Method(u"Describe", 5, 12, kDescribeParams, Bind<&IKelTestSubject::Describe>),
    Method(u"Twice", 6, 13, kTwiceParams, Bind<&IKelTestSubject::Twice>),
    Method(u"Echo", 7, 14, kEchoParams, Bind<&IKelTestSubject::Echo>),
};

inline constexpr ParamDescription kOnGetFilterParams[] = {{u"bstrServer", VT_BSTR}, {u"bstrSource", VT_BSTR}};
inline constexpr ParamDescription kOnMessageParams[] = {{u"bstrText", VT_BSTR}};
// Events have neither a slot nor a bound method: a dispinterface has no vtable entries of its own
// and is called through Invoke by number.
inline constexpr MemberDescription kEventMembers[] = {
    DispatchMember(u"OnGetFilter", 2, kOnGetFilterParams),
    DispatchMember(u"OnMessage", 3, kOnMessageParams),
};

inline constexpr ImplementedInterface kSubjectClassInterfaces[] = {
    {IID_IKelTestSubject, true, false},
    {DIID__IKelTestEvents, true, true},
};

// The class entry has no members and refers to its interfaces by id, so those ids must match the
// two entries before it.
inline constexpr TypeDescription kTypes[] = {
    {IID_IKelTestSubject, u"IKelTestSubject", TypeKind::DualInterface, kSubjectMembers, {}, u"A test subject"},
    {DIID__IKelTestEvents, u"_IKelTestEvents", TypeKind::DispatchInterface, kEventMembers},
    {CLSID_KelTestSubject, u"KelTestSubject", TypeKind::CoClass, {}, kSubjectClassInterfaces},
};

inline constexpr TypeLibraryDescription kLibrary{LIBID_KelTestLib, 1, 0, u"KelTestLib", kTypes, u"Type info tests"};

}  // namespace kel::com::testlib
