/*
 * Describes the test server's callback, hub and event interfaces as constant tables, so that calls
 * can be marshalled from data instead of hand-written proxy code. Parameter lists feed member
 * lists, those feed the type list, and the library at the end ties them together for both the
 * accessor function and the export macro. The tables repeat by hand what BusTestInterfaces.h
 * declares, so a change to a signature or to the order of methods there has to be made here too.
 */
#include "platform/bus/testserver/BusTestInterfaces.h"
#include "platform/com/TypeLibRegistry.h"

namespace {

using namespace kel::com;

constexpr GUID LIBID_KelBusTestLib = kel::MakeGuid("{5B0C3E01-7A64-4C2B-9E51-3D2A10B0C001}");

constexpr ParamDescription kCallParams[] = {{u"n", VT_I4}, {u"result", VT_I4 | VT_BYREF, ParamDirection::Retval}};
// The numbers are the DISPID and the vtable slot. Slots count from 0: IUnknown takes 0 to 2 and
// IDispatch 3 to 6, so the first method of an interface derived from IDispatch is 7.
constexpr MemberDescription kCallbackMembers[] = {Method(u"Call", 1, 7, kCallParams, Bind<&IKelBusTestCallback::Call>)};

constexpr ParamDescription kEchoParams[] = {{u"text", VT_BSTR}, {u"result", VT_BSTR | VT_BYREF, ParamDirection::Retval}};
constexpr ParamDescription kMirrorParams[] = {{u"value", VT_VARIANT},
                                              {u"result", VT_VARIANT | VT_BYREF, ParamDirection::Retval}};
// InOut values travel both ways: the caller's value goes in and the changed one comes back through
// the same pointer.
constexpr ParamDescription kBumpParams[] = {{u"i2", VT_I2 | VT_BYREF, ParamDirection::InOut},
                                            {u"r8", VT_R8 | VT_BYREF, ParamDirection::InOut},
                                            {u"flag", VT_BOOL | VT_BYREF, ParamDirection::InOut},
                                            {u"text", VT_BSTR | VT_BYREF, ParamDirection::InOut}};
constexpr ParamDescription kReflectParams[] = {{u"object", VT_DISPATCH},
                                               {u"result", VT_DISPATCH | VT_BYREF, ParamDirection::Retval}};
// All three go in only. The hr here is plain data, which the method then gives back as its own
// HRESULT.
constexpr ParamDescription kFailParams[] = {{u"hr", VT_I4}, {u"description", VT_BSTR}, {u"error", VT_UNKNOWN}};
// The callback is described as VT_DISPATCH, while the C++ method takes the derived
// IKelBusTestCallback*.
constexpr ParamDescription kRelayParams[] = {
    {u"callback", VT_DISPATCH}, {u"n", VT_I4}, {u"result", VT_I4 | VT_BYREF, ParamDirection::Retval}};
constexpr ParamDescription kFireParams[] = {{u"count", VT_I4}, {u"text", VT_BSTR}};
constexpr ParamDescription kCountParams[] = {
    {u"count", VT_I4}, {u"size", VT_I4}, {u"answer", VT_BSTR | VT_BYREF, ParamDirection::Retval}};
constexpr ParamDescription kHoldParams[] = {{u"file", VT_BSTR},
                                            {u"seen", VT_I4 | VT_BYREF, ParamDirection::Retval}};
constexpr ParamDescription kAskParams[] = {{u"question", VT_BSTR},
                                           {u"answer", VT_BSTR | VT_BYREF, ParamDirection::Retval}};

// Slots run from 7 to 26 without a gap, in the order the interface declares its methods. DISPIDs
// run only to 18, because the getter and setter of Note share 4 and those of Kept share 16. A new
// method goes at the end of both, or every later slot shifts.
constexpr MemberDescription kHubMembers[] = {
    Method(u"Echo", 1, 7, kEchoParams, Bind<&IKelBusTestHub::Echo>),
    Method(u"Mirror", 2, 8, kMirrorParams, Bind<&IKelBusTestHub::Mirror>),
    Method(u"Bump", 3, 9, kBumpParams, Bind<&IKelBusTestHub::Bump>),
    PropertyGet(u"Note", 4, 10, kRetval<VT_BSTR>, Bind<&IKelBusTestHub::get_Note>),
    PropertyPut(u"Note", 4, 11, kValue<VT_BSTR>, Bind<&IKelBusTestHub::put_Note>),
    Method(u"NewToken", 5, 12, kRetval<VT_DISPATCH>, Bind<&IKelBusTestHub::NewToken>),
    PropertyGet(u"Tokens", 6, 13, kRetval<VT_I4>, Bind<&IKelBusTestHub::get_Tokens>),
    Method(u"Reflect", 7, 14, kReflectParams, Bind<&IKelBusTestHub::Reflect>),
    Method(u"Fail", 8, 15, kFailParams, Bind<&IKelBusTestHub::Fail>),
    Method(u"Sleep", 9, 16, kValue<VT_I4>, Bind<&IKelBusTestHub::Sleep>),
    Method(u"Exit", 10, 17, kValue<VT_I4>, Bind<&IKelBusTestHub::Exit>),
    Method(u"Relay", 11, 18, kRelayParams, Bind<&IKelBusTestHub::Relay>),
    Method(u"Fire", 12, 19, kFireParams, Bind<&IKelBusTestHub::Fire>),
    Method(u"Ask", 13, 20, kAskParams, Bind<&IKelBusTestHub::Ask>),
    PropertyGet(u"Pid", 14, 21, kRetval<VT_I4>, Bind<&IKelBusTestHub::get_Pid>),
    PropertyGet(u"TokenHolders", 15, 22, kRetval<VT_I4>, Bind<&IKelBusTestHub::get_TokenHolders>),
    PropertyGet(u"Kept", 16, 23, kRetval<VT_DISPATCH>, Bind<&IKelBusTestHub::get_Kept>),
    PropertyPut(u"Kept", 16, 24, kValue<VT_DISPATCH>, Bind<&IKelBusTestHub::put_Kept>),
    Method(u"Count", 17, 25, kCountParams, Bind<&IKelBusTestHub::Count>),
    Method(u"Hold", 18, 26, kHoldParams, Bind<&IKelBusTestHub::Hold>),
};

constexpr ParamDescription kNoteParams[] = {{u"text", VT_BSTR}};
// The question is the only parameter: the sink's answer comes back as the result of Invoke.
constexpr ParamDescription kAskEventParams[] = {{u"question", VT_BSTR}};
// Events have a DISPID but no slot and no bound method, since a sink is reached through Invoke
// alone.
constexpr MemberDescription kEventMembers[] = {
    DispatchMember(u"OnNote", DISPID_OnNote, kNoteParams),
    DispatchMember(u"OnAsk", DISPID_OnAsk, kAskEventParams),
};

// The last flag tells the two apart: the hub implements the first interface and calls out through
// the second, on the sinks its clients advise.
constexpr ImplementedInterface kHubInterfaces[] = {{IID_IKelBusTestHub, true, false},
                                                   {DIID__IKelBusTestEvents, true, true}};

constexpr TypeDescription kTypes[] = {
    {IID_IKelBusTestCallback, u"IKelBusTestCallback", TypeKind::DualInterface, kCallbackMembers},
    {IID_IKelBusTestHub, u"IKelBusTestHub", TypeKind::DualInterface, kHubMembers},
    {DIID__IKelBusTestEvents, u"_IKelBusTestEvents", TypeKind::DispatchInterface, kEventMembers},
    {CLSID_KelBusTestHub, u"KelBusTestHub", TypeKind::CoClass, {}, kHubInterfaces},
};

constexpr TypeLibraryDescription kLibrary{LIBID_KelBusTestLib, 1, 0, u"KelBusTestLib", kTypes};

}  // namespace

const TypeLibraryDescription& BusTestTypeLibrary() { return kLibrary; }

KEL_EXPORT_TYPE_LIBRARY(kLibrary)
