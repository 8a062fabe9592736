/*
 * Copies a log item's properties from its COM interface into a plain struct, so that the
 * formatters need no further calls on the item. Strings pass through one helper, which takes the
 * getter as a member pointer and keeps a null BSTR apart from an empty one. A running HRESULT
 * holds the first failure; after one, the struct may be only partly filled.
 */
#include "tools/loupe-tail/ItemFields.h"

#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"

namespace kel::tools {
namespace {

HRESULT ReadText(IKelLoupeLogItem* item, HRESULT (STDMETHODCALLTYPE IKelLoupeLogItem::*get)(BSTR*),
                 std::optional<std::u16string>* out) {
  kel::Bstr text;
  HRESULT hr = (item->*get)(text.Put());
  if (FAILED(hr)) return hr;
  if (text.IsNull()) {
    out->reset();
  } else {
    *out = std::u16string(text.View());
  }
  return S_OK;
}

}  // namespace

HRESULT ReadItemFields(IKelLoupeLogItem* item, ItemFields* f) {
  if (!item) return E_POINTER;
  HRESULT hr = S_OK;
  // The getter has already run when this is called, so a failure doesn't stop the later reads
  // before the parameter list. Only the first failing code is kept; success codes such as S_FALSE
  // are dropped.
  auto step = [&hr](HRESULT r) {
    if (SUCCEEDED(hr) && FAILED(r)) hr = r;
  };
  step(ReadText(item, &IKelLoupeLogItem::get_Server, &f->server));
  step(ReadText(item, &IKelLoupeLogItem::get_Source, &f->source));
  step(ReadText(item, &IKelLoupeLogItem::get_FileName, &f->fileName));
  step(ReadText(item, &IKelLoupeLogItem::get_FunctionName, &f->functionName));
  step(ReadText(item, &IKelLoupeLogItem::get_Description, &f->description));
  step(item->get_Category(&f->category));
  step(item->get_Severity(&f->severity));
  step(item->get_Code(&f->code));
  step(item->get_Code32(&f->code32));
  step(item->get_ResultCode(&f->resultCode));
  step(item->get_LineNumber(&f->lineNumber));
  step(item->get_Time(&f->time));
  std::optional<std::u16string> guid;
  step(ReadText(item, &IKelLoupeLogItem::get_IID, &guid));
  f->iid = guid.value_or(u"");
  step(ReadText(item, &IKelLoupeLogItem::get_CLSID, &guid));
  f->clsid = guid.value_or(u"");

  // Cleared so that a reused struct doesn't keep the last item's parameters.
  f->parameters.clear();
  ComPtr<IKelLoupeLogParams> params;
  step(item->get_Parameters(params.Put()));
  if (FAILED(hr) || !params) return FAILED(hr) ? hr : E_POINTER;
  LONG count = 0;
  step(params->get_Count(&count));
  for (LONG i = 0; SUCCEEDED(hr) && i < count; ++i) {
    ComPtr<IKelLoupeLogParam> param;
    step(params->get_Item(i, param.Put()));
    if (FAILED(hr)) break;
    ParamField field;
    kel::Bstr name;
    step(param->get_Name(name.Put()));
    field.name = std::u16string(name.View());
    step(param->get_Value(&field.value));
    f->parameters.push_back(std::move(field));
  }
  return hr;
}

}  // namespace kel::tools
