/*
 * Describes the library's interfaces, event interfaces and classes as constant tables, which
 * KelLoupeTypeLibrary hands out as one description. Parameter lists feed the member tables, which
 * tie each name to a dispatch identifier and, for dual interfaces, to a slot and a C++ method.
 * kTypes then joins the members and the classes' interface lists under their GUIDs, and kLibrary
 * wraps the result. The tables are built at compile time, so there is no set-up to run or order to
 * keep at run time.
 */
#include "outside/LoupePS/KelLoupeTypeLibrary.h"

#include "interfaces/KelLoupe.h"
#include "interfaces/KelLoupeLogItem.h"
#include "interfaces/KelLoupeOutOfProcServer.h"
#include "interfaces/KelLoupePoll.h"

namespace kel::loupe {
namespace {

using namespace kel::com;

// Used by both the monitor and the polling interface, so a change here alters two signatures. The
// reply is passed by reference and marked as the return value, which lets an automation client
// receive it as the result of the call.
constexpr ParamDescription kSendCommandParams[] = {
    {u"lCommand", VT_I4}, {u"bstrCommand", VT_BSTR}, {u"pbstrReply", VT_BSTR | VT_BYREF, ParamDirection::Retval}};

// Slots start at 7 because IUnknown takes the first three and IDispatch the next four, 0 to 6. The
// getter and setter of StatusEvents share identifier 4, which names the property, but have slots
// 10 and 11, as they are separate methods.
constexpr MemberDescription kLoupeMembers[] = {
    PropertyGet(u"Server", 1, 7, kRetval<VT_BSTR>, Bind<&IKelLoupe::get_Server>),
    PropertyGet(u"Source", 2, 8, kRetval<VT_BSTR>, Bind<&IKelLoupe::get_Source>),
    Method(u"SendCommand", 3, 9, kSendCommandParams, Bind<&IKelLoupe::SendCommand>),
    PropertyGet(u"StatusEvents", 4, 10, kRetval<VT_I4>, Bind<&IKelLoupe::get_StatusEvents>),
    PropertyPut(u"StatusEvents", 4, 11, kValue<VT_I4>, Bind<&IKelLoupe::put_StatusEvents>),
};

// Shared by the receive event of both event interfaces; the item travels as a plain IDispatch
// pointer.
constexpr ParamDescription kItemParam[] = {{u"pLogItem", VT_DISPATCH}};
constexpr ParamDescription kServerSourceParams[] = {{u"bstrServer", VT_BSTR}, {u"bstrSource", VT_BSTR}};
constexpr ParamDescription kStatusParams[] = {{u"bstrDescription", VT_BSTR}};

// Events have neither slot nor bound method: a dispatch interface is called through Invoke, by
// identifier alone.
constexpr MemberDescription kEventMembers[] = {
    DispatchMember(u"OnReceiveLogItem", DISPID_OnReceiveLogItem, kItemParam),
    DispatchMember(u"OnGetFilter", DISPID_OnGetFilter, kServerSourceParams),
    DispatchMember(u"OnStatusMessage", DISPID_OnStatusMessage, kStatusParams),
};

// Identifier 0 is DISPID_VALUE, the default member, so a script can read or set a parameter's
// value without naming the property.
constexpr MemberDescription kParamMembers[] = {
    PropertyGet(u"Name", 1, 7, kRetval<VT_BSTR>, Bind<&IKelLoupeLogParam::get_Name>),
    PropertyPut(u"Name", 1, 8, kValue<VT_BSTR>, Bind<&IKelLoupeLogParam::put_Name>),
    PropertyGet(u"Value", 0, 9, kRetval<VT_VARIANT>, Bind<&IKelLoupeLogParam::get_Value>),
    PropertyPut(u"Value", 0, 10, kValue<VT_VARIANT>, Bind<&IKelLoupeLogParam::put_Value>),
};

constexpr ParamDescription kAddParams[] = {{u"bstrName", VT_BSTR}, {u"varValue", VT_VARIANT}};
// A property getter with an argument: the index comes first and the returned object last. Since
// Item has identifier 0 below, a script can index the collection directly.
constexpr ParamDescription kItemAtParams[] = {
    {u"lIndex", VT_I4}, {u"ppParam", VT_DISPATCH | VT_BYREF, ParamDirection::Retval}};

constexpr MemberDescription kParamsMembers[] = {
    Method(u"Add", 1, 7, kAddParams, Bind<&IKelLoupeLogParams::Add>),
    PropertyGet(u"Item", 0, 8, kItemAtParams, Bind<&IKelLoupeLogParams::get_Item>),
    PropertyGet(u"Count", 2, 9, kRetval<VT_I4>, Bind<&IKelLoupeLogParams::get_Count>),
    Method(u"Clear", 3, 10, kNoParams, Bind<&IKelLoupeLogParams::Clear>),
};

// Makes the getter and setter of one property, with the setter in the slot right after the getter.
// Code with slot 15 gets 15 and 16, so the next property must start at 17. The empty u"" literal
// turns the stringised name into UTF-16 text.
#define KEL_ITEM_PROPERTY(name, id, slot, vt)                                                      \
  PropertyGet(u"" #name, id, slot, kRetval<vt>, Bind<&IKelLoupeLogItem::get_##name>),              \
      PropertyPut(u"" #name, id, slot + 1, kValue<vt>, Bind<&IKelLoupeLogItem::put_##name>)

// Written out for the one item property without a setter. It takes a single slot, 31, which is why
// IID follows at 32 and not 33.
constexpr ParamDescription kParametersRetval[] = {
    {u"ppParams", VT_DISPATCH | VT_BYREF, ParamDirection::Retval}};

// The slots run without a gap from 7 to 35, so a property put in the middle would move every slot
// after it. Types must follow the bound accessors: Severity is 16 bits wide, while Code32 has room
// for values such as 123456.
constexpr MemberDescription kItemMembers[] = {
    KEL_ITEM_PROPERTY(Server, 1, 7, VT_BSTR),
    KEL_ITEM_PROPERTY(Source, 2, 9, VT_BSTR),
    KEL_ITEM_PROPERTY(Category, 3, 11, VT_I2),
    KEL_ITEM_PROPERTY(Severity, 4, 13, VT_I2),
    KEL_ITEM_PROPERTY(Code, 5, 15, VT_I2),
    KEL_ITEM_PROPERTY(Code32, 6, 17, VT_I4),
    KEL_ITEM_PROPERTY(ResultCode, 7, 19, VT_I4),
    KEL_ITEM_PROPERTY(Time, 8, 21, VT_DATE),
    KEL_ITEM_PROPERTY(FileName, 9, 23, VT_BSTR),
    KEL_ITEM_PROPERTY(LineNumber, 10, 25, VT_I4),
    KEL_ITEM_PROPERTY(FunctionName, 11, 27, VT_BSTR),
    KEL_ITEM_PROPERTY(Description, 12, 29, VT_BSTR),
    PropertyGet(u"Parameters", 13, 31, kParametersRetval, Bind<&IKelLoupeLogItem::get_Parameters>),
    KEL_ITEM_PROPERTY(IID, 14, 32, VT_BSTR),
    KEL_ITEM_PROPERTY(CLSID, 15, 34, VT_BSTR),
};

#undef KEL_ITEM_PROPERTY

constexpr ParamDescription kConnectParams[] = {
    {u"bstrServer", VT_BSTR}, {u"bstrSource", VT_BSTR}, {u"lInProcess", VT_I4}};
// The timeout goes in, and the ready flag comes back as the call's result.
constexpr ParamDescription kWaitParams[] = {
    {u"lTimeout", VT_I4}, {u"plItemReady", VT_I4 | VT_BYREF, ParamDirection::Retval}};
constexpr ParamDescription kPollParams[] = {{u"ppLogItem", VT_DISPATCH | VT_BYREF, ParamDirection::Retval}};

// Identifiers are local to an interface: SendCommand is 6 in slot 13 here but 3 in slot 9 on the
// monitor, although both use the same parameter list. Filter takes slots 11 and 12 under the
// single identifier 5.
constexpr MemberDescription kPollMembers[] = {
    Method(u"Connect", 1, 7, kConnectParams, Bind<&IKelLoupePoll::Connect>),
    Method(u"Disconnect", 2, 8, kNoParams, Bind<&IKelLoupePoll::Disconnect>),
    Method(u"WaitForLogItem", 3, 9, kWaitParams, Bind<&IKelLoupePoll::WaitForLogItem>),
    Method(u"PollLogItem", 4, 10, kPollParams, Bind<&IKelLoupePoll::PollLogItem>),
    PropertyGet(u"Filter", 5, 11, kRetval<VT_BSTR>, Bind<&IKelLoupePoll::get_Filter>),
    PropertyPut(u"Filter", 5, 12, kValue<VT_BSTR>, Bind<&IKelLoupePoll::put_Filter>),
    Method(u"SendCommand", 6, 13, kSendCommandParams, Bind<&IKelLoupePoll::SendCommand>),
};

// The client identifier returned here is the first argument of SendCommand, SetFilter and
// Disconnect, which is how calls on the shared object are told apart.
constexpr ParamDescription kServerConnectParams[] = {
    {u"bstrServer", VT_BSTR}, {u"bstrSourceName", VT_BSTR}, {u"plClientID", VT_I4 | VT_BYREF, ParamDirection::Retval}};
// Not kSendCommandParams, because the client identifier comes before the command.
constexpr ParamDescription kServerSendCommandParams[] = {{u"lClientID", VT_I4},
                                                         {u"lCommand", VT_I4},
                                                         {u"bstrCommand", VT_BSTR},
                                                         {u"pbstrReply", VT_BSTR | VT_BYREF, ParamDirection::Retval}};
constexpr ParamDescription kServerSetFilterParams[] = {{u"lClientID", VT_I4}, {u"bstrFilter", VT_BSTR}};
constexpr ParamDescription kServerDisconnectParams[] = {{u"lClientID", VT_I4}};

// The identifiers come from the interface's named constants, but the slots are plain numbers that
// have to be kept in step by hand, 7 to 10 without a gap.
constexpr MemberDescription kServerMembers[] = {
    Method(u"Connect", DISPID_Connect, 7, kServerConnectParams, Bind<&IKelLoupeOutOfProcServer::Connect>),
    Method(u"SendCommand", DISPID_SendCommand, 8, kServerSendCommandParams,
           Bind<&IKelLoupeOutOfProcServer::SendCommand>),
    Method(u"SetFilter", DISPID_SetFilter, 9, kServerSetFilterParams, Bind<&IKelLoupeOutOfProcServer::SetFilter>),
    Method(u"Disconnect", DISPID_Disconnect, 10, kServerDisconnectParams,
           Bind<&IKelLoupeOutOfProcServer::Disconnect>),
};

// OnGetClientID's answer is the sink's result value (the ClientID as VT_I4).
constexpr MemberDescription kServerEventMembers[] = {
    DispatchMember(u"OnReceiveLogItem", DISPID_OnReceiveLogItem, kItemParam),
    DispatchMember(u"OnGetClientID", DISPID_OnGetClientID, kServerSourceParams),
};

// The last flag is set only for event interfaces, which the class calls on its clients' sinks
// instead of implementing itself.
constexpr ImplementedInterface kLoupeClassInterfaces[] = {{IID_IKelLoupe, true, false},
                                                          {DIID__IKelLoupeEvents, true, true}};
constexpr ImplementedInterface kLogItemClassInterfaces[] = {{IID_IKelLoupeLogItem, true, false}};
constexpr ImplementedInterface kServerClassInterfaces[] = {{IID_IKelLoupeOutOfProcServer, true, false},
                                                           {DIID__IKelLoupeOutOfProcServerEvents, true, true}};
// One interface and no events: clients of this class fetch items by calling WaitForLogItem and
// PollLogItem.
constexpr ImplementedInterface kPollClassInterfaces[] = {{IID_IKelLoupePoll, true, false}};

// Interfaces fill the member list and leave the interface list empty; classes do the opposite. The
// empty braces hold a place so that the description text lands in the last field. The parameter
// and its collection are listed as interfaces only, with no class entry of their own.
constexpr TypeDescription kTypes[] = {
    {IID_IKelLoupe, u"IKelLoupe", TypeKind::DualInterface, kLoupeMembers, {}, u"The in-process monitor"},
    {DIID__IKelLoupeEvents, u"_IKelLoupeEvents", TypeKind::DispatchInterface, kEventMembers, {},
     u"Events of a monitor"},
    {IID_IKelLoupeLogParam, u"IKelLoupeLogParam", TypeKind::DualInterface, kParamMembers},
    {IID_IKelLoupeLogParams, u"IKelLoupeLogParams", TypeKind::DualInterface, kParamsMembers},
    {IID_IKelLoupeLogItem, u"IKelLoupeLogItem", TypeKind::DualInterface, kItemMembers, {}, u"A log item"},
    {CLSID_KelLoupe, u"KelLoupe", TypeKind::CoClass, {}, kLoupeClassInterfaces, u"KelLoupe In-process Class"},
    {CLSID_KelLoupeLogItem, u"KelLoupeLogItem", TypeKind::CoClass, {}, kLogItemClassInterfaces},
    {IID_IKelLoupePoll, u"IKelLoupePoll", TypeKind::DualInterface, kPollMembers, {},
     u"Log items by polling, for clients without events"},
    {CLSID_KelLoupePoll, u"KelLoupePoll", TypeKind::CoClass, {}, kPollClassInterfaces, u"KelLoupePoll Class"},
    {IID_IKelLoupeOutOfProcServer, u"IKelLoupeOutOfProcServer", TypeKind::DualInterface, kServerMembers, {},
     u"The out-of-process server's shared connection object"},
    {DIID__IKelLoupeOutOfProcServerEvents, u"_IKelLoupeOutOfProcServerEvents", TypeKind::DispatchInterface,
     kServerEventMembers, {}, u"Events of the out-of-process server"},
    {CLSID_KelLoupeOutOfProcServer, u"KelLoupeOutOfProcServer", TypeKind::CoClass, {}, kServerClassInterfaces,
     u"KelLoupe KelLoupeOutOfProcServer Class"},
};

// The numbers 1 and 0 are the library version, the same 1.0 as in the description text.
constexpr TypeLibraryDescription kLibrary{LIBID_KelLoupeLib, 1, 0, u"KelLoupeLib", kTypes,
                                          u"KelLoupe 1.0 Type Library"};

}  // namespace

// The reference stays valid for the life of the program, since kLibrary has static storage;
// callers have nothing to free.
const kel::com::TypeLibraryDescription& KelLoupeTypeLibrary() { return kLibrary; }

}  // namespace kel::loupe
