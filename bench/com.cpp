// bench_com: the per-call costs of the COM core that the kit pays per log item.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "platform/com/Activation.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassFactoryImpl.h"
#include "platform/com/Marshal.h"
#include "platform/com/MemoryStream.h"
#include "platform/com/Persist.h"

namespace {

using kel::ComPtr;

struct IFirst : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{7B000001-0000-4000-8000-000000000001}");
};
struct ISecond : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{7B000002-0000-4000-8000-000000000002}");
};

// GetClassID reports the same id under which the factory is registered; loading from a stream
// depends on the two agreeing.
constexpr CLSID CLSID_BenchItem = kel::MakeGuid("{7B006003-0000-4000-8000-000000000003}");

// An object persisted as a handful of fields, as a log item is: 300 bytes in all after the class id.
class CoBenchItem final : public kel::com::Object<CoBenchItem, IFirst, ISecond, IPersistStream> {
 public:
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* id) override { *id = CLSID_BenchItem; return S_OK; }
  HRESULT STDMETHODCALLTYPE IsDirty() override { return S_FALSE; }
  // Reads back in the order Save writes: four 4-byte integers, a 4-byte length, then the text.
  // Comparing with S_OK also rejects S_FALSE, a success code that FAILED would let through.
  HRESULT STDMETHODCALLTYPE Load(IStream* stm) override {
    for (auto* field : {&a_, &b_, &c_, &d_}) {
      if (stm->Read(field, sizeof *field, nullptr) != S_OK) return E_FAIL;
    }
    std::uint32_t n = 0;
    // The length is checked before the resize, so a damaged stream cannot ask for a huge buffer;
    // 1024 itself is still accepted.
    if (stm->Read(&n, 4, nullptr) != S_OK || n > 1024) return E_FAIL;
    text_.resize(n);
    return stm->Read(text_.data(), n, nullptr) == S_OK ? S_OK : E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE Save(IStream* stm, BOOL) override {
    for (auto* field : {&a_, &b_, &c_, &d_}) stm->Write(field, sizeof *field, nullptr);
    auto n = static_cast<std::uint32_t>(text_.size());
    stm->Write(&n, 4, nullptr);
    return stm->Write(text_.data(), n, nullptr);
  }
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }

  std::int32_t a_ = 1, b_ = 2, c_ = 3, d_ = 4;
  // The 20 bytes taken off are the four integers and the length, 5 * 4, which leaves 280
  // characters of text.
  std::string text_ = std::string(300 - 20, 'x');
};

void BM_QueryInterfaceRelease(benchmark::State& state) {
  ComPtr<CoBenchItem> object;
  kel::com::MakeObject(&object);
  // The object inherits IUnknown through several interfaces, so a direct conversion would be
  // ambiguous; going through IFirst picks one.
  IUnknown* unknown = static_cast<IFirst*>(object.get());
  for (auto _ : state) {
    void* p = nullptr;
    unknown->QueryInterface(__uuidof(IPersistStream), &p);
    // Each successful query adds a reference, and this gives it back so that the count stays level
    // over the run.
    static_cast<IUnknown*>(p)->Release();
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_QueryInterfaceRelease);

void BM_BstrAllocateFree(benchmark::State& state) {
  // Twenty UTF-16 units, so each pass allocates and copies 40 bytes of text besides the string's
  // own overhead.
  const char16_t* text = u"twenty characters...";
  for (auto _ : state) {
    BSTR b = SysAllocString(text);
    benchmark::DoNotOptimize(b);
    SysFreeString(b);
  }
}
BENCHMARK(BM_BstrAllocateFree);

void BM_OleLoadFromStream300Bytes(benchmark::State& state) {
  ComPtr<IClassFactory> factory;
  kel::com::CreateObject<kel::com::ClassFactory<CoBenchItem>>(nullptr, IID_PPV_ARGS(factory.Put()));
  DWORD cookie = 0;
  // With the factory registered in the process, the load below can create the object from the
  // class id in the stream.
  if (FAILED(CoRegisterClassObject(CLSID_BenchItem, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie))) {
    state.SkipWithError("CoRegisterClassObject failed");
    return;
  }
  ComPtr<CoBenchItem> item;
  kel::com::MakeObject(&item);
  ComPtr<IStream> stream;
  CreateStreamOnHGlobal(nullptr, TRUE, stream.Put());
  // Writes the 16-byte class id and then calls Save, so each load reads 16 + 300 = 316 bytes.
  OleSaveToStream(static_cast<IPersistStream*>(item.get()), stream.get());
  // The cast holds only while CreateStreamOnHGlobal hands out a MemoryStream.
  auto saved = static_cast<kel::com::MemoryStream*>(stream.get())->Content();
  std::basic_string<BYTE> bytes(saved.begin(), saved.end());
  for (auto _ : state) {
    // A fresh stream per item, as the pipe reader makes one per message.
    ComPtr<IStream> in;
    kel::com::CreateMemoryStream(bytes.data(), bytes.size(), in.Put());
    // Goes out of scope with each pass, so releasing the loaded object is part of the figure.
    ComPtr<IUnknown> loaded;
    if (FAILED(OleLoadFromStream(in.get(), IID_PPV_ARGS(loaded.Put())))) {
      state.SkipWithError("OleLoadFromStream failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  // The benchmark library may call this function several times while it settles on an iteration
  // count, so each call removes its own registration. A failed load breaks out of the loop and
  // still gets here.
  CoRevokeClassObject(cookie);
}
BENCHMARK(BM_OleLoadFromStream300Bytes);

void BM_MarshalInterThreadRoundTrip(benchmark::State& state) {
  ComPtr<CoBenchItem> object;
  kel::com::MakeObject(&object);
  for (auto _ : state) {
    IStream* stream = nullptr;
    CoMarshalInterThreadInterfaceInStream(__uuidof(IFirst), static_cast<IFirst*>(object.get()), &stream);
    ComPtr<IFirst> back;
    // Takes over the stream and releases it, so the loop has no Release of its own. Marshalling
    // and unmarshalling happen on one thread, so no thread switch is measured.
    CoGetInterfaceAndReleaseStream(stream, IID_PPV_ARGS(back.Put()));
  }
}
BENCHMARK(BM_MarshalInterThreadRoundTrip);

}  // namespace

BENCHMARK_MAIN();
