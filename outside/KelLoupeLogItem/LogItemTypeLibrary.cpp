/*
 * Describes three dual interfaces and one class in constant tables, so that a call by name or
 * dispatch id can be led to a C++ method. A member row ties a name and an id to the method that
 * Bind wraps. The member tables feed kTypes, kTypes feeds kLibrary, and callers get a reference to
 * that one constant, so nothing is built, locked or freed at run time. A change to an interface
 * has to be repeated in its table here.
 */
#include "KelLoupeLogItem/LogItemTypeLibrary.h"

#include "interfaces/KelLoupeLogItem.h"

namespace kel::logitem {
namespace {

using namespace kel::com;

constexpr ParamDescription kAddParams[] = {{u"bstrName", VT_BSTR}, {u"varValue", VT_VARIANT}};
// ppParam is marked as the return value, so a script passes lIndex alone and gets the object as
// the result of the property.
constexpr ParamDescription kItemParams[] = {
    {u"lIndex", VT_I4}, {u"ppParam", VT_DISPATCH | VT_BYREF, ParamDirection::Retval}};

using I = IKelLoupeLogItem;
// A getter and its putter share one dispatch id and differ in the next number: Server is id 1 with
// 7 and 8. That number starts at 7 because IDispatch fills slots 0 to 6, and it rises by one per
// row. Parameters has no putter, so it takes 31 alone and IID follows with 32 and 33. Code is 16
// bits wide; a value such as 0x12345 fits only Code32.
constexpr MemberDescription kItemMembers[] = {
    PropertyGet(u"Server", 1, 7, kRetval<VT_BSTR>, Bind<&I::get_Server>),
    PropertyPut(u"Server", 1, 8, kValue<VT_BSTR>, Bind<&I::put_Server>),
    PropertyGet(u"Source", 2, 9, kRetval<VT_BSTR>, Bind<&I::get_Source>),
    PropertyPut(u"Source", 2, 10, kValue<VT_BSTR>, Bind<&I::put_Source>),
    PropertyGet(u"Category", 3, 11, kRetval<VT_I2>, Bind<&I::get_Category>),
    PropertyPut(u"Category", 3, 12, kValue<VT_I2>, Bind<&I::put_Category>),
    PropertyGet(u"Severity", 4, 13, kRetval<VT_I2>, Bind<&I::get_Severity>),
    PropertyPut(u"Severity", 4, 14, kValue<VT_I2>, Bind<&I::put_Severity>),
    PropertyGet(u"Code", 5, 15, kRetval<VT_I2>, Bind<&I::get_Code>),
    PropertyPut(u"Code", 5, 16, kValue<VT_I2>, Bind<&I::put_Code>),
    PropertyGet(u"Code32", 6, 17, kRetval<VT_I4>, Bind<&I::get_Code32>),
    PropertyPut(u"Code32", 6, 18, kValue<VT_I4>, Bind<&I::put_Code32>),
    PropertyGet(u"ResultCode", 7, 19, kRetval<VT_I4>, Bind<&I::get_ResultCode>),
    PropertyPut(u"ResultCode", 7, 20, kValue<VT_I4>, Bind<&I::put_ResultCode>),
    PropertyGet(u"Time", 8, 21, kRetval<VT_DATE>, Bind<&I::get_Time>),
    PropertyPut(u"Time", 8, 22, kValue<VT_DATE>, Bind<&I::put_Time>),
    PropertyGet(u"FileName", 9, 23, kRetval<VT_BSTR>, Bind<&I::get_FileName>),
    PropertyPut(u"FileName", 9, 24, kValue<VT_BSTR>, Bind<&I::put_FileName>),
    PropertyGet(u"LineNumber", 10, 25, kRetval<VT_I4>, Bind<&I::get_LineNumber>),
    PropertyPut(u"LineNumber", 10, 26, kValue<VT_I4>, Bind<&I::put_LineNumber>),
    PropertyGet(u"FunctionName", 11, 27, kRetval<VT_BSTR>, Bind<&I::get_FunctionName>),
    PropertyPut(u"FunctionName", 11, 28, kValue<VT_BSTR>, Bind<&I::put_FunctionName>),
    PropertyGet(u"Description", 12, 29, kRetval<VT_BSTR>, Bind<&I::get_Description>),
    PropertyPut(u"Description", 12, 30, kValue<VT_BSTR>, Bind<&I::put_Description>),
    PropertyGet(u"Parameters", 13, 31, kRetval<VT_DISPATCH>, Bind<&I::get_Parameters>),
    PropertyGet(u"IID", 14, 32, kRetval<VT_BSTR>, Bind<&I::get_IID>),
    PropertyPut(u"IID", 14, 33, kValue<VT_BSTR>, Bind<&I::put_IID>),
    PropertyGet(u"CLSID", 15, 34, kRetval<VT_BSTR>, Bind<&I::get_CLSID>),
    PropertyPut(u"CLSID", 15, 35, kValue<VT_BSTR>, Bind<&I::put_CLSID>),
};

using Ps = IKelLoupeLogParams;
// DISPID_VALUE marks the default member, so a script may write params(i) for params.Item(i).
constexpr MemberDescription kParamsMembers[] = {
    Method(u"Add", 1, 7, kAddParams, Bind<&Ps::Add>),
    PropertyGet(u"Item", DISPID_VALUE, 8, kItemParams, Bind<&Ps::get_Item>),
    PropertyGet(u"Count", 2, 9, kRetval<VT_I4>, Bind<&Ps::get_Count>),
    Method(u"Clear", 3, 10, kNoParams, Bind<&Ps::Clear>),
};

using P = IKelLoupeLogParam;
// Both Value rows carry DISPID_VALUE, so the bare object can be read and assigned as its value.
constexpr MemberDescription kParamMembers[] = {
    PropertyGet(u"Name", 1, 7, kRetval<VT_BSTR>, Bind<&P::get_Name>),
    PropertyPut(u"Name", 1, 8, kValue<VT_BSTR>, Bind<&P::put_Name>),
    PropertyGet(u"Value", DISPID_VALUE, 9, kRetval<VT_VARIANT>, Bind<&P::get_Value>),
    PropertyPut(u"Value", DISPID_VALUE, 10, kValue<VT_VARIANT>, Bind<&P::put_Value>),
};

// The parameter interfaces are not listed: callers reach them through the Parameters property.
constexpr ImplementedInterface kItemClassInterfaces[] = {{IID_IKelLoupeLogItem, true, false}};

// Interfaces fill the member column and leave the interface list empty; the class does the
// reverse.
constexpr TypeDescription kTypes[] = {
    {IID_IKelLoupeLogItem, u"IKelLoupeLogItem", TypeKind::DualInterface, kItemMembers, {}, u"A log item"},
    {IID_IKelLoupeLogParams, u"IKelLoupeLogParams", TypeKind::DualInterface, kParamsMembers, {},
     u"The parameters of a log item"},
    {IID_IKelLoupeLogParam, u"IKelLoupeLogParam", TypeKind::DualInterface, kParamMembers, {},
     u"One parameter: name and value"},
    {CLSID_KelLoupeLogItem, u"KelLoupeLogItem", TypeKind::CoClass, {}, kItemClassInterfaces},
};

constexpr TypeLibraryDescription kLibrary{LIBID_KelLoupeLogItemLib, 1, 0, u"KelLoupeLogItemLib", kTypes,
                                          u"KelLoupe log item"};

}  // namespace

// The constant is initialized at compile time, so this may be called from static initializers too.
const com::TypeLibraryDescription& LogItemTypeLibrary() { return kLibrary; }

}  // namespace kel::logitem
