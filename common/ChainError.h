#pragma once
// Extending the error of a called method instead of replacing it: the caller appends its own entry to the
// error object the failed call left on the thread, so the object keeps the origin's result code and lists
// every call site from the origin outwards.
#include <string_view>

#include "platform/com/Unknown.h"
#include "common/ErrorSite.h"
#include "common/KelErrorContext.h"
#include "interfaces/KelErrorInfo.h"

namespace kel {

// Takes the thread's error object. A kit error object gets one entry (the context's class, the zero
// interface id, the function text, the site's file and line, the description) and is handed out. Anything else gives a new
// error object (code kChainedForeign when the thread held a foreign one, else kChainedNoErrorObject; result
// code hr) whose one entry carries the context's class and interface; the foreign texts are dropped.
// Hands one reference to *ppError and returns true; throws ComError(hr) when no error object can be made.
bool ChainError(const KelErrorContext& ctx, HRESULT hr, std::u16string_view description, IKelErrorInfo** ppError,
                KelSite site = {});

// As ChainError after a call on interface iid of pInner failed, asking pInner whether it reports errors
// for that interface (ISupportErrorInfo). A kit error object gets an entry with iid as its interface id.
// Otherwise the new object's code tells why (kChainedNoInnerObject, kChainedNoSupportErrorInfo,
// kChainedNotSupported, kChainedNoErrorObject, kChainedForeign); for a foreign error object the properties
// DESCRIPTION and SOURCE keep its texts, in that order.
bool ChainErrorFrom(const KelErrorContext& ctx, HRESULT hr, IUnknown* pInner, REFIID iid,
                    std::u16string_view description, IKelErrorInfo** ppError, KelSite site = {});

// ChainError / ChainErrorFrom at the caller's site, then throws the result to the frame.
[[noreturn]] void KelChainError(const KelErrorContext& ctx, HRESULT hr, std::u16string_view description,
                                KelSite site = {});
[[noreturn]] void KelChainErrorFrom(const KelErrorContext& ctx, HRESULT hr, IUnknown* pInner, REFIID iid,
                                    std::u16string_view description, KelSite site = {});

// Returns hr when it is a success; chains and throws a failure.
inline HRESULT KelCheckResult(const KelErrorContext& ctx, HRESULT hr, std::u16string_view description,
                              KelSite site = {}) {
  if (FAILED(hr)) [[unlikely]]
    KelChainError(ctx, hr, description, site);
  return hr;
}

}  // namespace kel
