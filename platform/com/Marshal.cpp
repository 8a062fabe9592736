#include "platform/com/Marshal.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/com/Activation.h"
#include "platform/com/Object.h"

namespace {

// The class that unmarshals what the free-threaded marshaler wrote; the original platform's number.
constexpr CLSID CLSID_InProcFreeMarshaler = kel::MakeGuid("{0000033A-0000-0000-C000-000000000046}");

constexpr std::uint32_t kMagic = 0x4D4C454B;  // "KELM"
constexpr std::uint32_t kStandard = 1;        // followed by a StandardBody
constexpr std::uint32_t kCustom = 2;          // followed by the unmarshaler's CLSID and its own data

struct Header {
  std::uint32_t magic;
  std::uint32_t kind;
};

// In process a marshaled interface is a reference parked in a table: the record names its entry, so an entry
// consumed once (a normal marshal) or released cannot be unmarshaled again into a dangling pointer, and a
// record that reaches another process is refused instead of being taken for an address.
struct StandardBody {
  std::uint32_t flags;
  std::uint32_t process;
  IID iid;
  std::uint64_t token;
  std::uint64_t pointer;
};
static_assert(sizeof(Header) == 8 && sizeof(StandardBody) == 40);

struct Parked {
  IUnknown* itf;  // one reference, owned by the table
  DWORD flags;
};

struct Table {
  std::mutex lock;
  std::unordered_map<std::uint64_t, Parked> entries;
  std::uint64_t next = 1;
};

// Never destroyed: threads may still unmarshal while the process exits.
Table& ParkingTable() {
  static Table* table = new Table;
  return *table;
}

// Read once: getpid is a system call, and a forked child only ever finds its own parked entries anyway.
std::uint32_t ThisProcess() {
  static const auto pid = static_cast<std::uint32_t>(::getpid());
  return pid;
}

HRESULT WriteAll(IStream* stm, const void* data, ULONG size) {
  ULONG written = 0;
  HRESULT hr = stm->Write(data, size, &written);
  if (FAILED(hr)) return hr;
  return written == size ? S_OK : STG_E_MEDIUMFULL;
}

HRESULT ReadAll(IStream* stm, void* data, ULONG size) {
  ULONG read = 0;
  HRESULT hr = stm->Read(data, size, &read);
  if (FAILED(hr)) return hr;
  return read == size ? S_OK : STG_E_READFAULT;
}

HRESULT WriteStandard(IStream* stm, REFIID riid, IUnknown* object, DWORD flags) {
  if (!stm || !object) return E_INVALIDARG;
  IUnknown* itf = nullptr;
  HRESULT hr = object->QueryInterface(riid, reinterpret_cast<void**>(&itf));
  if (FAILED(hr)) return hr;
  Table& table = ParkingTable();
  StandardBody body{flags, ThisProcess(), riid, 0, reinterpret_cast<std::uintptr_t>(itf)};
  {
    std::lock_guard<std::mutex> lock(table.lock);
    body.token = table.next++;
    table.entries.emplace(body.token, Parked{itf, flags});
  }
  Header header{kMagic, kStandard};
  hr = WriteAll(stm, &header, sizeof header);
  if (SUCCEEDED(hr)) hr = WriteAll(stm, &body, sizeof body);
  if (FAILED(hr)) {
    {
      std::lock_guard<std::mutex> lock(table.lock);
      table.entries.erase(body.token);
    }
    itf->Release();
  }
  return hr;
}

HRESULT ReadStandardBody(IStream* stm, StandardBody* body) {
  HRESULT hr = ReadAll(stm, body, sizeof *body);
  if (FAILED(hr)) return hr;
  if (body->process != ThisProcess()) return CO_E_OBJNOTCONNECTED;
  return S_OK;
}

// Takes the parked reference (normal marshal) or a new one (table marshal). Null when the entry is gone.
IUnknown* Claim(const StandardBody& body) {
  Table& table = ParkingTable();
  std::lock_guard<std::mutex> lock(table.lock);
  auto it = table.entries.find(body.token);
  if (it == table.entries.end() || reinterpret_cast<std::uintptr_t>(it->second.itf) != body.pointer) return nullptr;
  IUnknown* itf = it->second.itf;
  if (it->second.flags == MSHLFLAGS_NORMAL) {
    table.entries.erase(it);
  } else {
    itf->AddRef();
  }
  return itf;
}

HRESULT UnmarshalStandardBody(IStream* stm, REFIID riid, void** ppv) {
  StandardBody body;
  HRESULT hr = ReadStandardBody(stm, &body);
  if (FAILED(hr)) return hr;
  IUnknown* itf = Claim(body);
  if (!itf) return CO_E_OBJNOTCONNECTED;
  hr = itf->QueryInterface(riid == GUID_NULL ? body.iid : riid, ppv);
  itf->Release();
  return hr;
}

HRESULT ReleaseStandardBody(IStream* stm) {
  StandardBody body;
  HRESULT hr = ReadStandardBody(stm, &body);
  if (FAILED(hr)) return hr;
  IUnknown* itf = nullptr;
  {
    Table& table = ParkingTable();
    std::lock_guard<std::mutex> lock(table.lock);
    auto it = table.entries.find(body.token);
    if (it == table.entries.end() || reinterpret_cast<std::uintptr_t>(it->second.itf) != body.pointer) {
      return CO_E_OBJNOTCONNECTED;
    }
    itf = it->second.itf;
    table.entries.erase(it);
  }
  itf->Release();
  return S_OK;
}

HRESULT ReadStandardHeader(IStream* stm, std::uint32_t kind) {
  Header header;
  HRESULT hr = ReadAll(stm, &header, sizeof header);
  if (FAILED(hr)) return hr;
  return header.magic == kMagic && header.kind == kind ? S_OK : E_INVALIDARG;
}

// The free-threaded marshaler: an object aggregating it is called directly from every thread, so its
// marshaled form is the outer object's own pointer with one reference, exactly like the standard record.
class FreeThreadedMarshaler final : public kel::com::Object<FreeThreadedMarshaler, IMarshal> {
 public:
  static constexpr bool kAggregatable = true;

  HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID* pCid) override {
    if (!pCid) return E_INVALIDARG;
    *pCid = CLSID_InProcFreeMarshaler;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, DWORD* pSize) override {
    if (!pSize) return E_INVALIDARG;
    *pSize = sizeof(Header) + sizeof(StandardBody);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MarshalInterface(IStream* pStm, REFIID riid, void* pv, DWORD, void*,
                                             DWORD mshlflags) override {
    return WriteStandard(pStm, riid, static_cast<IUnknown*>(pv), mshlflags);
  }
  HRESULT STDMETHODCALLTYPE UnmarshalInterface(IStream* pStm, REFIID riid, void** ppv) override {
    if (!pStm || !ppv) return E_INVALIDARG;
    *ppv = nullptr;
    HRESULT hr = ReadStandardHeader(pStm, kStandard);
    return FAILED(hr) ? hr : UnmarshalStandardBody(pStm, riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE ReleaseMarshalData(IStream* pStm) override {
    if (!pStm) return E_INVALIDARG;
    HRESULT hr = ReadStandardHeader(pStm, kStandard);
    return FAILED(hr) ? hr : ReleaseStandardBody(pStm);
  }
  HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD) override { return S_OK; }
};

// The object that reads a custom record: ours for the free-threaded marshaler, else the class named.
HRESULT Unmarshaler(IStream* stm, kel::ComPtr<IMarshal>* out) {
  CLSID clsid;
  HRESULT hr = ReadAll(stm, &clsid, sizeof clsid);
  if (FAILED(hr)) return hr;
  if (clsid == CLSID_InProcFreeMarshaler) {
    return kel::com::CreateObject<FreeThreadedMarshaler>(nullptr, IID_PPV_ARGS(out->Put()));
  }
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(out->Put()));
}

HRESULT ReadHeader(IStream* stm, std::uint32_t* kind) {
  Header header;
  HRESULT hr = ReadAll(stm, &header, sizeof header);
  if (FAILED(hr)) return hr;
  if (header.magic != kMagic || (header.kind != kStandard && header.kind != kCustom)) return E_INVALIDARG;
  *kind = header.kind;
  return S_OK;
}

}  // namespace

HRESULT CoMarshalInterface(IStream* pStm, REFIID riid, IUnknown* pUnk, DWORD dwDestContext, void* pvDestContext,
                           DWORD mshlflags) {
  if (!pStm || !pUnk) return E_INVALIDARG;
  if (mshlflags != MSHLFLAGS_NORMAL && mshlflags != MSHLFLAGS_TABLESTRONG && mshlflags != MSHLFLAGS_TABLEWEAK) {
    return E_INVALIDARG;
  }
  // A table-weak record holds a reference too: without one it could name an object already gone.
  kel::ComPtr<IMarshal> custom;
  if (SUCCEEDED(pUnk->QueryInterface(IID_PPV_ARGS(custom.Put())))) {
    CLSID clsid;
    HRESULT hr = custom->GetUnmarshalClass(riid, pUnk, dwDestContext, pvDestContext, mshlflags, &clsid);
    if (FAILED(hr)) return hr;
    Header header{kMagic, kCustom};
    hr = WriteAll(pStm, &header, sizeof header);
    if (SUCCEEDED(hr)) hr = WriteAll(pStm, &clsid, sizeof clsid);
    if (FAILED(hr)) return hr;
    return custom->MarshalInterface(pStm, riid, pUnk, dwDestContext, pvDestContext, mshlflags);
  }
  return WriteStandard(pStm, riid, pUnk, mshlflags);
}

HRESULT CoUnmarshalInterface(IStream* pStm, REFIID riid, void** ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  if (!pStm) return E_INVALIDARG;
  std::uint32_t kind = 0;
  HRESULT hr = ReadHeader(pStm, &kind);
  if (FAILED(hr)) return hr;
  if (kind == kStandard) return UnmarshalStandardBody(pStm, riid, ppv);
  kel::ComPtr<IMarshal> unmarshaler;
  hr = Unmarshaler(pStm, &unmarshaler);
  if (FAILED(hr)) return hr;
  return unmarshaler->UnmarshalInterface(pStm, riid, ppv);
}

HRESULT CoReleaseMarshalData(IStream* pStm) {
  if (!pStm) return E_INVALIDARG;
  std::uint32_t kind = 0;
  HRESULT hr = ReadHeader(pStm, &kind);
  if (FAILED(hr)) return hr;
  if (kind == kStandard) return ReleaseStandardBody(pStm);
  kel::ComPtr<IMarshal> unmarshaler;
  hr = Unmarshaler(pStm, &unmarshaler);
  if (FAILED(hr)) return hr;
  return unmarshaler->ReleaseMarshalData(pStm);
}

HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, IUnknown* pUnk, IStream** ppStm) {
  if (!ppStm) return E_INVALIDARG;
  *ppStm = nullptr;
  if (!pUnk) return E_INVALIDARG;
  kel::ComPtr<IStream> stream;
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.Put());
  if (FAILED(hr)) return hr;
  hr = CoMarshalInterface(stream.get(), riid, pUnk, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL);
  if (FAILED(hr)) return hr;
  LARGE_INTEGER start{};
  hr = stream->Seek(start, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  *ppStm = stream.Detach();
  return S_OK;
}

HRESULT CoGetInterfaceAndReleaseStream(IStream* pStm, REFIID iid, void** ppv) {
  if (!pStm) {
    if (ppv) *ppv = nullptr;
    return E_INVALIDARG;
  }
  HRESULT hr = CoUnmarshalInterface(pStm, iid, ppv);
  pStm->Release();
  return hr;
}

HRESULT CoCreateFreeThreadedMarshaler(IUnknown* punkOuter, IUnknown** ppunkMarshal) {
  if (!ppunkMarshal) return E_INVALIDARG;
  return kel::com::CreateObject<FreeThreadedMarshaler>(punkOuter, IID_IUnknown, reinterpret_cast<void**>(ppunkMarshal));
}
