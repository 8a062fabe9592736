#pragma once
// The message codes and categories the kit writes into error objects. A code is laid out like a Windows
// message identifier: the top two bits give the severity (3 error, 2 warning, 1 informational).
#include "platform/win/WinTypes.h"

namespace kel::code {

inline constexpr DWORD kTestLoggerMessage = 0x40001081;      // informational message of the test logger
inline constexpr DWORD kCreateThreadFailed = 0x80001035;     // "Create Event Thread", "Create Pipe Thread"
inline constexpr DWORD kChainedForeign = 0xC0000E00;         // the thread held an error object of another kind
inline constexpr DWORD kChainedNoErrorObject = 0xC0000E01;   // the thread held no error object
inline constexpr DWORD kChainedNotSupported = 0xC0000E02;    // the inner object gives no error info for the interface
inline constexpr DWORD kChainedNoSupportErrorInfo = 0xC0000E03;  // the inner object has no ISupportErrorInfo
inline constexpr DWORD kChainedNoInnerObject = 0xC0000E04;   // no inner object was given
inline constexpr DWORD kCreateComponentFailed = 0xC0001004;  // "Create instance of ...", "CoCreate ... Object"
inline constexpr DWORD kParameterRejected = 0xC000100D;      // "Checking Parameter"
inline constexpr DWORD kPointerRejected = 0xC000100E;        // "Checking Pointer"
inline constexpr DWORD kCreateSemaphoreFailed = 0xC000100F;  // "Create Semaphore"
inline constexpr DWORD kReleaseSemaphoreFailed = 0xC0001011; // "Release Semaphore", "Release LogItem Semaphore"
inline constexpr DWORD kCreateEventFailed = 0xC0001013;      // "Create Event"
inline constexpr DWORD kStopThreadFailed = 0xC0001020;       // "Stop Thread"
inline constexpr DWORD kStartThreadFailed = 0xC0001021;      // "Start Thread"
inline constexpr DWORD kLoadFromStreamFailed = 0xC0001067;   // "Load the KelLoupeLogItem from stream"
inline constexpr DWORD kOpenFailed = 0xC0047000;             // "Open pipe", "Open File", "Open Log file", ...
inline constexpr DWORD kCreateWindowFailed = 0xC0047001;     // "CreateWindow"
inline constexpr DWORD kClientFallingBehind = 0x80047005;    // the server skips items for a client that lags
inline constexpr DWORD kForeignClientId = 0xC0047008;        // a client used the ClientID of another client
inline constexpr DWORD kViewerLogFailed = 0xC0047006;        // the viewer's disk log failed while no one could be told
inline constexpr DWORD kStructuredExceptionOffset = 0x4000;  // added to a structured exception's code
inline constexpr DWORD kUnexpected = 0;                      // "Unexpected Exception"

}  // namespace kel::code

namespace kel::category {

inline constexpr LONG kUnexpected = 0;  // an exception of no known kind
inline constexpr LONG kRaised = 1;      // every raised error and every structured exception
inline constexpr LONG kTestLogger = 8;  // messages of the test logger

}  // namespace kel::category
