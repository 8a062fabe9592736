/*
 * Adds the current call site to the error a failed COM call left on the thread, then hands out or
 * throws the result. The two bool functions fetch that object with GetErrorInfo, which also clears
 * it from the thread, so it has to be passed on or its information is gone. Extend then edits a
 * kit object in place, while NewChained builds a fresh one for the other cases. The throwing pair
 * calls the bool pair and passes on the one reference it receives.
 */
#include "common/ChainError.h"

#include <new>

#include "platform/com/ComPtr.h"
#include "platform/com/ErrorInfo.h"
#include "common/internal/ComError.h"
#include "common/CoKelErrorInfo.h"
#include "common/ErrorCodes.h"
#include "common/KelRaise.h"
#include "common/internal/RaisedError.h"
#include "platform/win/Text.h"

namespace kel {

namespace {

// Appends the caller's entry to a kit error object; a failed append still hands the object on.
void Extend(IKelErrorInfo* error, REFCLSID classId, REFIID interfaceId, const KelErrorContext& ctx,
            std::u16string_view description, const KelSite& site) {
  try {
    // The three strings are allocated before AddEntry runs, so running out of memory here leaves
    // the object's earlier entries untouched.
    Bstr function(ctx.FunctionText()), fileText(ToUtf16(site.FileName())), descriptionText(description);
    error->AddEntry(&classId, &interfaceId, function.get(), fileText.get(), site.line, descriptionText.get());
  } catch (const std::bad_alloc&) {
  }
}

ComPtr<CoKelErrorInfo> NewChained(const KelErrorContext& ctx, HRESULT hr, DWORD status,
                                  std::u16string_view description, const KelSite& site) {
  ComPtr<CoKelErrorInfo> error;
  // Both failure paths in this function throw hr, the failure being chained, so the caller sees
  // that code and not E_OUTOFMEMORY.
  if (FAILED(CoKelErrorInfo::Create(&error))) throw ComError(hr);
  try {
    error->SetInfo(category::kRaised, status, hr);
    error->ResetAndAddEntry(ctx.ClassId(), ctx.InterfaceId(), ctx.FunctionText(), ToUtf16(site.FileName()), site.line,
                            description);
  } catch (const std::bad_alloc&) {
    throw ComError(hr);
  }
  return error;
}

// The getter is a parameter so that one helper serves description and source. A failed getter
// yields empty text, so ChainErrorFrom still adds both properties and their positions stay 0 and
// 1.
std::u16string TextOf(HRESULT (STDMETHODCALLTYPE IErrorInfo::*get)(BSTR*), IErrorInfo* error) {
  Bstr text;
  if (FAILED((error->*get)(text.Put()))) return {};
  return std::u16string(text.View());
}

// Adopt takes over the caller's reference, so the caller must not release error or use it
// afterwards.
[[noreturn]] void ThrowHandedOut(IKelErrorInfo* error) { KelThrow(ComPtr<IKelErrorInfo>::Adopt(error)); }

}  // namespace

bool ChainError(const KelErrorContext& ctx, HRESULT hr, std::u16string_view description, IKelErrorInfo** ppError,
                KelSite site) {
  ComPtr<IErrorInfo> current;
  GetErrorInfo(0, current.Put());
  if (auto kelError = current.As<IKelErrorInfo>()) {
    Extend(kelError.get(), ctx.ClassId(), GUID_NULL, ctx, description, site);
    *ppError = kelError.Detach();
    return true;
  }
  DWORD status = current ? code::kChainedForeign : code::kChainedNoErrorObject;
  *ppError = NewChained(ctx, hr, status, description, site).Detach();
  return true;
}

bool ChainErrorFrom(const KelErrorContext& ctx, HRESULT hr, IUnknown* pInner, REFIID iid,
                    std::u16string_view description, IKelErrorInfo** ppError, KelSite site) {
  DWORD status = code::kChainedNoInnerObject;
  ComPtr<IErrorInfo> current;
  if (pInner) {
    ComPtr<ISupportErrorInfo> support;
    if (FAILED(pInner->QueryInterface(IID_PPV_ARGS(support.Put()))) || !support) {
      status = code::kChainedNoSupportErrorInfo;
    } else if (support->InterfaceSupportsErrorInfo(iid) != S_OK) {
      status = code::kChainedNotSupported;
    } else {
      // The thread's object is fetched only after pInner confirms iid. Without that confirmation
      // it could stem from an earlier, unrelated call, so it stays on the thread and current stays
      // null.
      GetErrorInfo(0, current.Put());
      status = current ? code::kChainedForeign : code::kChainedNoErrorObject;
    }
  }
  if (auto kelError = current.As<IKelErrorInfo>()) {
    Extend(kelError.get(), ctx.ClassId(), iid, ctx, description, site);
    *ppError = kelError.Detach();
    return true;
  }
  ComPtr<CoKelErrorInfo> error = NewChained(ctx, hr, status, description, site);
  // This status implies a non-null current, so the getters below have an object to work on.
  if (status == code::kChainedForeign) {
    try {
      error->AddProperty(u"DESCRIPTION", TextOf(&IErrorInfo::GetDescription, current.get()));
      error->AddProperty(u"SOURCE", TextOf(&IErrorInfo::GetSource, current.get()));
    } catch (const std::bad_alloc&) {
      throw ComError(hr);
    }
  }
  *ppError = error.Detach();
  return true;
}

void KelChainError(const KelErrorContext& ctx, HRESULT hr, std::u16string_view description, KelSite site) {
  IKelErrorInfo* error = nullptr;
  if (!ChainError(ctx, hr, description, &error, site)) throw ComError(hr);
  ThrowHandedOut(error);
}

void KelChainErrorFrom(const KelErrorContext& ctx, HRESULT hr, IUnknown* pInner, REFIID iid,
                       std::u16string_view description, KelSite site) {
  IKelErrorInfo* error = nullptr;
  if (!ChainErrorFrom(ctx, hr, pInner, iid, description, &error, site)) throw ComError(hr);
  ThrowHandedOut(error);
}

}  // namespace kel
