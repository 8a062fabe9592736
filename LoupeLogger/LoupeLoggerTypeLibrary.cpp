/*
 * Describes the logger's interface and class in constant tables, built up from parameters through
 * members and types to the library, and hands out that one description for registration, for
 * clients and for IDispatch calls.
 */
#include "LoupeLogger/LoupeLoggerTypeLibrary.h"

#include "LoupeLogger/KelLoupeLogger.h"

namespace kel::logger {
namespace {

using namespace kel::com;

// Works on its own copy of the member and returns it, so it can wrap Method inside a constant
// table.
constexpr MemberDescription Documented(MemberDescription member, const char16_t* doc) {
  member.doc = doc;
  return member;
}

constexpr ParamDescription kLogMessageParams[] = {{u"bstrMsg", VT_BSTR}};
constexpr ParamDescription kLogItemParams[] = {{u"pObject", VT_UNKNOWN}};
constexpr ParamDescription kLogMsgParamParams[] = {{u"Code", VT_I4}, {u"Msg", VT_BSTR}, {u"Param", VT_BSTR}};

// Member ids run from 1 to 3. Slots 7 to 9 follow the seven of IUnknown (3) and IDispatch (4),
// numbered 0 to 6, so they must match the order in which the interface declares its methods.
constexpr MemberDescription kLoggerMembers[] = {
    Documented(Method(u"LogMessage", 1, 7, kLogMessageParams, Bind<&IKelLoupeLogger::LogMessage>),
               u"method LogMessage"),
    Documented(Method(u"LogItem", 2, 8, kLogItemParams, Bind<&IKelLoupeLogger::LogItem>), u"method LogItem"),
    Documented(Method(u"LogMsgParam", 3, 9, kLogMsgParamParams, Bind<&IKelLoupeLogger::LogMsgParam>),
               u"method LogMsgParam"),
};

constexpr ImplementedInterface kLoggerClassInterfaces[] = {{IID_IKelLoupeLogger, true, false}};

constexpr TypeDescription kTypes[] = {
    {IID_IKelLoupeLogger, u"IKelLoupeLogger", TypeKind::DualInterface, kLoggerMembers, {},
     u"IKelLoupeLogger Interface"},
    {CLSID_KelLoupeLogger, u"KelLoupeLogger", TypeKind::CoClass, {}, kLoggerClassInterfaces, u"LoupeLogger Class"},
};

constexpr TypeLibraryDescription kLibrary{LIBID_KelLoupeLogger, 1, 0, u"KelLoupeLogger", kTypes,
                                          u"LoupeLogger 1.0 Type Library"};

}  // namespace

const TypeLibraryDescription& LoupeLoggerTypeLibrary() { return kLibrary; }

}  // namespace kel::logger
