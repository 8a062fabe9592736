/*
 * Makes objects reached over D-Bus look like local COM objects. A Proxy stands for one object path
 * at one peer, and QueryInterface gives it one facet per interface, hand-written for the basic COM
 * interfaces and built from a type library's description for others. Facet calls that need the far
 * side end in Proxy::Roundtrip, which runs a writer for the arguments, sends, takes the HRESULT
 * from the reply and then runs a reader for the out values. The facets belong to the proxy and
 * share its identity and reference count, so an interface pointer is valid only while the proxy is
 * referenced. For described dual interfaces the calls arrive through a table built at run time and
 * reach Roundtrip by way of CallGeneric, which a static object registers as the hook.
 */
#include "platform/bus/internal/Proxy.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "platform/bus/BusCall.h"
#include "platform/bus/internal/Descriptions.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/com/DispatchImpl.h"
#include "platform/com/PointEnumerator.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/Variant.h"
#include "platform/win/Text.h"

namespace kel::bus {

using kel::com::ArgSlot;
using kel::com::MemberBinding;
using kel::com::MemberDescription;
using kel::com::ParamDirection;
using kel::com::TypeDescription;

namespace {

// A facet that is a C++ object of interface I; its IUnknown is the proxy's.
template <class I>
class FacetOf : public I, public Facet {
 public:
  // The proxy owns the facet, so the facet keeps a plain reference; a counted one would be a cycle
  // that keeps both alive forever.
  explicit FacetOf(Proxy& owner) : owner_(owner) {}
  // COM identity needs a query for IUnknown to give the same pointer from every interface of an
  // object, so identity and counting are left to the proxy.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override { return owner_.QueryInterface(riid, ppv); }
  ULONG STDMETHODCALLTYPE AddRef() override { return owner_.AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return owner_.Release(); }
  // The object has two bases at different addresses. The cast picks the part that clients call
  // through; converting this straight to void* could give them the wrong address.
  void* Interface() override { return static_cast<I*>(this); }

 protected:
  // The reader runs only when the reply carries a success code, so out values must have their
  // failure value before the call. A timeout of 0 would send one-way and skip the reader.
  HRESULT Call(const char* member, const Proxy::ArgWriter& write, const Proxy::Writer& read,
               DWORD timeoutMs = CallTimeout()) {
    // One static exists per interface type I, so the name is built once, on first use.
    static const std::string busName = BusInterfaceName(I::kBusName);
    return owner_.Roundtrip(busName, member, write, read, timeoutMs);
  }
  Proxy& owner_;
};

// Neither arguments to write nor out values to read.
constexpr std::nullptr_t NoArgs() { return nullptr; }

// The reader keeps only the out pointer. It runs inside Roundtrip, before the calling method
// returns, so the caller's variable is still there.
template <class T>
Proxy::Writer ReadObjectInto(T** out) {
  return [out](sd_bus_message* m, WireContext& ctx) { return ReadObject(m, __uuidof(T), reinterpret_cast<void**>(out), ctx); };
}

// The lambda owns its copy of the text, so it does not depend on the iid still existing when
// Roundtrip runs it.
Proxy::ArgWriter WriteIid(REFIID iid) {
  std::string text = kel::GuidToUtf8(iid);
  return [text](WireOut& out, WireContext&) { return out.Text(text.c_str()); };
}

// The hand-written interfaces' bus names.
struct ClassFactoryBus : IClassFactory {
  // These structs add only a static name to the COM interface and no virtual methods. The vtable
  // stays that of the interface, which is what clients call through.
  static constexpr std::u16string_view kBusName = u"IClassFactory";
};
struct ContainerBus : IConnectionPointContainer {
  static constexpr std::u16string_view kBusName = u"IConnectionPointContainer";
};
struct PointBus : IConnectionPoint {
  static constexpr std::u16string_view kBusName = u"IConnectionPoint";
};
struct EnumBus : IEnumConnections {
  static constexpr std::u16string_view kBusName = u"IEnumConnections";
};
struct ErrorInfoBus : ISupportErrorInfo {
  static constexpr std::u16string_view kBusName = u"ISupportErrorInfo";
};
// Base of two facets: DispatchFacet goes by this name on the bus, while DispInterfaceFacet uses
// the name from its description instead.
struct DispatchBus : IDispatch {
  static constexpr std::u16string_view kBusName = u"IDispatch";
};

class ClassFactoryFacet final : public FacetOf<ClassFactoryBus> {
 public:
  using FacetOf::FacetOf;
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Aggregation would make the new object part of one in this process, which cannot be done
    // across the bus, so it is refused before anything is sent.
    if (outer) return CLASS_E_NOAGGREGATION;
    // A server that is leaving turns the creation away: by then it has given its name back, so asking again
    // reaches the next instance, which the bus starts.
    HRESULT hr = CO_E_SERVER_STOPPING;
    // The starting value of hr lets the first pass in. Only the stopping answer leads to a second
    // pass, and if that one gets it too, the caller receives it; any other result ends the loop at
    // once.
    for (int attempt = 0; attempt < 2 && hr == CO_E_SERVER_STOPPING; ++attempt) {
      hr = Call("CreateInstance", WriteIid(riid), [&](sd_bus_message* m, WireContext& ctx) {
        return ReadObject(m, riid, ppv, ctx);
      });
    }
    // The object was made, but the interface cannot cross to this process (no type library registered here
    // describes it): not a success with nothing in hand.
    if (SUCCEEDED(hr) && !*ppv) hr = E_NOINTERFACE;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    // BOOL is an int in which every nonzero value means true, so it is reduced to a real boolean
    // for the wire.
    return Call("LockServer", [lock](WireOut& out, WireContext&) { return out.Bool(lock != 0); },
                NoArgs());
  }
};

class ContainerFacet final : public FacetOf<ContainerBus> {
 public:
  using FacetOf::FacetOf;
  // The far side's points come in one reply; the enumerator walks them here.
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    std::vector<ComPtr<IConnectionPoint>> points;
    HRESULT hr = Call("EnumConnectionPoints", NoArgs(), [&](sd_bus_message* m, WireContext& ctx) {
      int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(sosay)");
      while (r > 0 && !sd_bus_message_at_end(m, 0)) {
        ComPtr<IConnectionPoint> point;
        r = ReadObject(m, IID_IConnectionPoint, point.PutVoid(), ctx);
        // A null reference in the array is dropped, so the enumerator gets no null points.
        if (r >= 0 && point) points.push_back(std::move(point));
      }
      if (r >= 0) r = sd_bus_message_exit_container(m);
      return r;
    });
    if (FAILED(hr)) return hr;
    return kel::com::EnumeratePoints(std::move(points), ComPtr<IUnknown>::Share(&owner_), ppEnum);
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    return Call("FindConnectionPoint", WriteIid(riid), ReadObjectInto(ppCP));
  }
};

class PointFacet final : public FacetOf<PointBus> {
 public:
  using FacetOf::FacetOf;
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) override {
    if (!pIID) return E_POINTER;
    return Call("GetConnectionInterface", NoArgs(), [pIID](sd_bus_message* m, WireContext&) {
      const char* text = nullptr;
      int r = sd_bus_message_read(m, "s", &text);
      // Text that is not a GUID counts as a malformed reply: Roundtrip turns the negative value
      // into RPC_E_INVALID_DATA. The text belongs to the message and is used only while that is
      // alive.
      if (r >= 0 && !kel::GuidFromString(kel::ToUtf16(text), pIID)) r = -EBADMSG;
      return r;
    });
  }
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override {
    if (!ppCPC) return E_POINTER;
    *ppCPC = nullptr;
    return Call("GetConnectionPointContainer", NoArgs(), ReadObjectInto(ppCPC));
  }
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override {
    if (!sink || !cookie) return E_POINTER;
    *cookie = 0;
    // The sink crosses as an object reference. The cookie is the far point's own and no table is
    // kept here, so Unadvise simply sends it back.
    return Call("Advise",
                [sink](WireOut& out, WireContext& ctx) { return AppendObject(out, sink, IID_IUnknown, ctx); },
                [cookie](sd_bus_message* m, WireContext&) { return sd_bus_message_read(m, "u", cookie); });
  }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    return Call("Unadvise", [cookie](WireOut& out, WireContext&) { return out.U32(cookie); },
                NoArgs());
  }
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    return Call("EnumConnections", NoArgs(), ReadObjectInto(ppEnum));
  }
};

class EnumFacet final : public FacetOf<EnumBus> {
 public:
  using FacetOf::FacetOf;
  HRESULT STDMETHODCALLTYPE Next(ULONG count, CONNECTDATA* out, ULONG* fetched) override {
    // By COM's rule for enumerators, fetched may be null only when a single item is asked for.
    if (!out || (count > 1 && !fetched)) return E_POINTER;
    ULONG got = 0;
    HRESULT hr = Call("Next", [count](WireOut& out, WireContext&) { return out.U32(count); },
                      [&](sd_bus_message* m, WireContext& ctx) {
                        int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "((sosay)u)");
                        // The bound on got keeps a reply with more entries than requested from
                        // writing past the caller's array.
                        while (r >= 0 && got < count) {
                          r = sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "(sosay)u");
                          // Entering gives 0 at the end of the array. With count 5 and two entries
                          // in the reply, the third attempt stops here, fetched becomes 2, and hr
                          // stays what the far side answered. A negative value is an error and
                          // passes through to the caller of the reader.
                          if (r <= 0) break;
                          r = ReadObject(m, IID_IUnknown, reinterpret_cast<void**>(&out[got].pUnk), ctx);
                          if (r >= 0) r = sd_bus_message_read(m, "u", &out[got].dwCookie);
                          if (r >= 0) r = sd_bus_message_exit_container(m);
                          // Counted only after the whole entry was read, so fetched does not
                          // include a half-filled one.
                          if (r >= 0) ++got;
                        }
                        if (r >= 0) r = sd_bus_message_exit_container(m);
                        return r;
                      });
    if (fetched) *fetched = got;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    return Call("Skip", [count](WireOut& out, WireContext&) { return out.U32(count); }, NoArgs());
  }
  HRESULT STDMETHODCALLTYPE Reset() override { return Call("Reset", NoArgs(), NoArgs()); }
  HRESULT STDMETHODCALLTYPE Clone(IEnumConnections** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    return Call("Clone", NoArgs(), ReadObjectInto(ppEnum));
  }
};

class ErrorInfoFacet final : public FacetOf<ErrorInfoBus> {
 public:
  using FacetOf::FacetOf;
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
    // The answer is the HRESULT itself, so there is no out value to read.
    return Call("InterfaceSupportsErrorInfo", WriteIid(riid), NoArgs());
  }
};

// Keeps the order of rgvarg, which is last argument first. The named DISPIDs sent after it refer
// to the leading entries of that array, so reordering here would mismatch them. Null params give
// an empty array.
int AppendArgs(WireOut& out, DISPPARAMS* params, WireContext& ctx) {
  int r = out.Open(SD_BUS_TYPE_ARRAY, "(qv)");
  for (UINT i = 0; r >= 0 && params && i < params->cArgs; ++i) r = AppendVariant(out, params->rgvarg[i], ctx);
  if (r >= 0) r = out.Close();
  return r;
}

// Plain IDispatch: Invoke travels by DISPID, arguments as VARIANTs. The type information is the far side's
// type, named by its id and rebuilt here from the description a registered type library has of it.
class DispatchFacet final : public FacetOf<DispatchBus> {
 public:
  using FacetOf::FacetOf;
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    ComPtr<ITypeInfo> info;
    // The count is found by really asking for the type, so this costs a round trip.
    const HRESULT hr = GetTypeInfo(0, 0, info.Put());
    // Only a lost peer or a timeout is an error here. Other failures, such as no registered
    // library describing the type, mean that there is no type information: count 0 with S_OK.
    if (hr == RPC_E_DISCONNECTED || hr == RPC_E_TIMEOUT) return hr;
    *count = SUCCEEDED(hr) ? 1 : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    IID type = GUID_NULL;
    HRESULT hr = Call("GetTypeInfo", NoArgs(), [&type](sd_bus_message* m, WireContext&) {
      const char* text = nullptr;
      int r = sd_bus_message_read(m, "s", &text);
      if (r >= 0 && !kel::GuidFromString(kel::ToUtf16(text), &type)) r = -EBADMSG;
      return r;
    });
    if (FAILED(hr)) return hr;
    const DescribedInterface* described = FindDescribedInterface(type);
    if (!described) return TYPE_E_ELEMENTNOTFOUND;  // no type library registered here describes it
    return described->library->GetTypeInfoOfGuid(type, info);
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (!names || !ids) return E_POINTER;
    return Call("GetIDsOfNames",
                [&](WireOut& out, WireContext&) {
                  int r = out.Open(SD_BUS_TYPE_ARRAY, "s");
                  for (UINT i = 0; r >= 0 && i < count; ++i) r = out.Text(kel::ToUtf8(names[i]).c_str());
                  if (r >= 0) r = out.Close();
                  return r;
                },
                [&](sd_bus_message* m, WireContext&) {
                  const void* data = nullptr;
                  size_t size = 0;
                  int r = sd_bus_message_read_array(m, 'i', &data, &size);
                  // Copies no more than the caller has room for. With count 2, a reply of 3 ids is
                  // 12 bytes and min(12, 8) copies 8. A shorter reply leaves the remaining ids as
                  // they were.
                  if (r >= 0) std::memcpy(ids, data, std::min<size_t>(size, count * sizeof(DISPID)));
                  return r;
                });
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO*, UINT*) override {
    if (result) VariantInit(result);
    return Call("Invoke",
                [&](WireOut& out, WireContext& ctx) {
                  // The order is fixed by the signature of Invoke in kHandWritten: dispid, flags,
                  // arguments, named DISPIDs, and whether a result is wanted.
                  int r = out.I32(id);
                  if (r >= 0) r = out.U16(flags);
                  if (r >= 0) r = AppendArgs(out, params, ctx);
                  if (r >= 0) {
                    const UINT named = params ? params->cNamedArgs : 0;
                    r = out.FixedArray(SD_BUS_TYPE_INT32, named ? params->rgdispidNamedArgs : nullptr,
                                       named * sizeof(DISPID));
                  }
                  if (r >= 0) r = out.Bool(result != nullptr);
                  return r;
                },
                [&](sd_bus_message* m, WireContext& ctx) {
                  VARIANT v;
                  int r = ReadVariant(m, &v, ctx);
                  // The plain struct copy hands ownership of any string or object in v to the
                  // caller, so v must not be cleared afterwards. When no result is wanted, the
                  // value is still read from the reply and has to be cleared here.
                  if (r >= 0 && result) *result = v;
                  else if (r >= 0) VariantClear(&v);
                  return r;
                });
  }
};

// The storage behind one described value (see Wire.h for which member a type uses).
union Cell {
  SHORT i2;
  VARIANT_BOOL boolean;
  LONG i4;
  // Used for both VT_R8 and VT_DATE, since a DATE is a double.
  double r8;
  BSTR bstr;
  IUnknown* unknown;
  VARIANT var;
};

// A dispinterface described in a type library: Invoke travels by member name with typed arguments, one-way
// when the caller wants no result (an event).
class DispInterfaceFacet final : public FacetOf<DispatchBus> {
 public:
  DispInterfaceFacet(Proxy& owner, const DescribedInterface& described)
      : FacetOf(owner), described_(described), type_(described.type) {}
  // The description is at hand, so type information and names are answered without a bus call.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    return described_.library->GetTypeInfoOfGuid(type_.guid, info);
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return kel::com::GetIDsOfDescribedNames(type_, names, count, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                   UINT* argErr) override {
    if (result) VariantInit(result);
    // The member is found in the local description, so an unknown DISPID fails before anything is
    // sent.
    const MemberDescription* member = nullptr;
    for (const MemberDescription& m : type_.members) {
      if (m.dispid == id) member = &m;
    }
    if (!member) return DISP_E_MEMBERNOTFOUND;
    const UINT given = params ? params->cArgs : 0;
    // The counts must match exactly; optional arguments are not filled in. It also lets the loops
    // below index params and rgvarg with the same bound.
    if (given != member->params.size()) return DISP_E_BADPARAMCOUNT;
    // Convert first: a type mismatch is the caller's, reported before anything is sent.
    Cell cells[kel::com::kMaxParams] = {};
    // Owns the converted values. A string's cell only borrows the pointer from here, so this array
    // has to live until the writer has run inside Call.
    kel::Variant converted[kel::com::kMaxParams];
    for (UINT i = 0; i < given; ++i) {
      // DISPPARAMS holds arguments last first, while the description lists them first to last.
      // With 3 given, parameter 0 is rgvarg[2]. argErr reports the index in rgvarg, hence the same
      // expression there.
      const VARIANT& arg = params->rgvarg[given - 1 - i];
      const VARTYPE base = static_cast<VARTYPE>(member->params[i].vt & ~VT_BYREF);
      if (base == VT_VARIANT) {
        // A VARIANT parameter accepts any type, so it is copied and not converted.
        VariantCopy(&converted[i], &arg);
        continue;
      }
      if (base == VT_DISPATCH || base == VT_UNKNOWN) {
        const VARIANT& through = (arg.vt & VT_BYREF) && arg.pvarVal ? *arg.pvarVal : arg;
        if (through.vt != VT_DISPATCH && through.vt != VT_UNKNOWN && through.vt != VT_EMPTY) {
          if (argErr) *argErr = given - 1 - i;
          return DISP_E_TYPEMISMATCH;
        }
        // An empty argument travels as a null object. Otherwise the pointer is borrowed from the
        // caller's arguments, with no reference taken, as they outlast the call.
        cells[i].unknown = through.vt == VT_EMPTY ? nullptr : through.punkVal;
        continue;
      }
      // Accepts what COM can convert: a VT_I2 of 5 for a VT_I4 parameter is sent as the 32-bit
      // value 5.
      if (HRESULT hr = VariantChangeType(&converted[i], &arg, 0, base); FAILED(hr)) {
        if (argErr) *argErr = given - 1 - i;
        return hr;
      }
      switch (base) {
        case VT_I2: cells[i].i2 = converted[i].iVal; break;
        case VT_BOOL: cells[i].boolean = converted[i].boolVal; break;
        case VT_I4: cells[i].i4 = converted[i].lVal; break;
        case VT_R8: cells[i].r8 = converted[i].dblVal; break;
        case VT_DATE: cells[i].r8 = converted[i].date; break;
        case VT_BSTR: cells[i].bstr = converted[i].bstrVal; break;
        default: return DISP_E_TYPEMISMATCH;
      }
    }
    auto write = [&](WireOut& out, WireContext& ctx) {
      int r = 0;
      for (UINT i = 0; r >= 0 && i < given; ++i) {
        const VARTYPE base = static_cast<VARTYPE>(member->params[i].vt & ~VT_BYREF);
        // All members of a union start at its own address, so &cells[i] fits whichever one was
        // filled. VARIANT parameters have no cell and are taken from converted.
        const void* p = base == VT_VARIANT ? static_cast<const void*>(&converted[i]) : &cells[i];
        r = AppendValue(out, base, p, base == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, ctx);
      }
      return r;
    };
    // Without a result the timeout is 0, and Roundtrip then posts the message and does not run the
    // reader. The caller learns only how the sending went, not what the receiver made of the
    // event.
    return Call(described_.MemberName(*member).c_str(), write,
                [result](sd_bus_message* m, WireContext& ctx) {
                  VARIANT v;
                  int r = ReadVariant(m, &v, ctx);
                  if (r >= 0 && result) *result = v;
                  else if (r >= 0) VariantClear(&v);
                  return r;
                },
                result ? EventCallTimeout() : 0);
  }

 private:
  // Hides FacetOf::Call, which would use the general IDispatch name; a described dispinterface has
  // a bus name of its own.
  HRESULT Call(const char* member, const Proxy::ArgWriter& write, const Proxy::Writer& read, DWORD timeoutMs) {
    return owner_.Roundtrip(described_.busName, member, write, read, timeoutMs);
  }
  const DescribedInterface& described_;  // kept for the process by the description cache
  const TypeDescription& type_;
};

// A dual interface described in a type library: the vtable is made from the members' proxy entries, so a
// client calls it like the real object; IDispatch on it runs InvokeDescribed over that same vtable.
struct GenericInterface {
  // Must stay the first member: a client treats the address of this struct as an object and takes
  // its first word as the vtable pointer.
  void** vtable;
  // Not counted, as the proxy owns the facet that holds this struct.
  Proxy* owner;
  const DescribedInterface* described;
};

// These free functions serve as virtual methods: the interface pointer that a caller passes as
// this arrives as self. Their parameters must therefore match the COM signatures exactly.
HRESULT STDMETHODCALLTYPE GenericQueryInterface(GenericInterface* self, REFIID riid, void** ppv) {
  return self->owner->QueryInterface(riid, ppv);
}
ULONG STDMETHODCALLTYPE GenericAddRef(GenericInterface* self) { return self->owner->AddRef(); }
ULONG STDMETHODCALLTYPE GenericRelease(GenericInterface* self) { return self->owner->Release(); }
HRESULT STDMETHODCALLTYPE GenericGetTypeInfoCount(GenericInterface*, UINT* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE GenericGetTypeInfo(GenericInterface* self, UINT index, LCID, ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  return self->described->library->GetTypeInfoOfGuid(self->described->type.guid, info);
}
HRESULT STDMETHODCALLTYPE GenericGetIDsOfNames(GenericInterface* self, REFIID, LPOLESTR* names, UINT count, LCID,
                                               DISPID* ids) {
  return kel::com::GetIDsOfDescribedNames(self->described->type, names, count, ids);
}
HRESULT STDMETHODCALLTYPE GenericInvoke(GenericInterface* self, DISPID id, REFIID riid, LCID, WORD flags,
                                        DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep, UINT* argErr) {
  // COM reserves this parameter of Invoke and requires IID_NULL.
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  return kel::com::InvokeDescribed(self->described->type, self, id, flags, params, result, excep, argErr);
}
// Fills the slots for which no member has a binding, so calling one returns an error and does not
// jump through a null entry.
HRESULT STDMETHODCALLTYPE GenericNotImplemented(GenericInterface*) { return E_NOTIMPL; }

class GenericFacet final : public Facet {
 public:
  // The table starts with what the C++ ABI puts in front of a vtable (offset to top, type information), so
  // the proxy passes for an object of the interface's type; the interface pointer points past them.
  GenericFacet(Proxy& owner, const DescribedInterface& described) {
    const TypeDescription& type = described.type;
    constexpr std::size_t kPrefix = 2;
    int slots = kel::com::kFirstDualSlot;
    const std::type_info* typeInfo = nullptr;
    for (const MemberDescription& m : type.members) {
      // The table must reach the highest slot in use: a last member at slot 9 gives 10 slots, and
      // 12 entries with the prefix. Starting at kFirstDualSlot leaves room for the IUnknown and
      // IDispatch entries even when there are no members.
      slots = std::max(slots, m.vtableSlot + 1);
      // Any bound member can name the interface's C++ type, so the first is enough; with none the
      // entry stays null.
      if (m.binding && !typeInfo) typeInfo = m.binding->interfaceType();
    }
    // Sized once for good: the interface points into this storage, so a later resize would leave
    // clients with a dangling vtable.
    table_.assign(kPrefix + static_cast<std::size_t>(slots), reinterpret_cast<void*>(&GenericNotImplemented));
    // The offset to top is 0 because the object starts at the interface pointer itself.
    table_[0] = nullptr;
    table_[1] = const_cast<std::type_info*>(typeInfo);
    void** vtable = table_.data() + kPrefix;
    vtable[0] = reinterpret_cast<void*>(&GenericQueryInterface);
    vtable[1] = reinterpret_cast<void*>(&GenericAddRef);
    vtable[2] = reinterpret_cast<void*>(&GenericRelease);
    vtable[3] = reinterpret_cast<void*>(&GenericGetTypeInfoCount);
    vtable[4] = reinterpret_cast<void*>(&GenericGetTypeInfo);
    vtable[5] = reinterpret_cast<void*>(&GenericGetIDsOfNames);
    vtable[6] = reinterpret_cast<void*>(&GenericInvoke);
    for (const MemberDescription& m : type.members) {
      // The slot check keeps a member's entry from replacing the IUnknown and IDispatch functions
      // set above.
      if (m.binding && m.vtableSlot >= kel::com::kFirstDualSlot) vtable[m.vtableSlot] = m.binding->proxyEntry();
    }
    itf_ = {vtable, &owner, &described};
  }
  // Clients receive the address of itf_, not of the facet, so a facet must not be moved or copied
  // once this has been handed out.
  void* Interface() override { return &itf_; }

 private:
  std::vector<void*> table_;
  GenericInterface itf_;
};

// Gives the address of an argument passed by value, as AppendValue takes a pointer to the value.
// The cases must name the same ArgSlot member that the vtable entry filled; strings and interface
// pointers share ptr.
void* ValueSlot(ArgSlot& slot, VARTYPE base) {
  switch (base) {
    case VT_I2:
    case VT_BOOL: return &slot.i2;
    case VT_I4: return &slot.i4;
    case VT_R8:
    case VT_DATE: return &slot.r8;
    case VT_VARIANT: return &slot.var;
    default: return &slot.ptr;
  }
}

// An argument declared as a specific interface travels under that interface's id. Only without one
// does the VARTYPE decide between IDispatch and IUnknown.
const IID& ObjectIid(const kel::com::ArgType& arg, VARTYPE base) {
  if (arg.kind == kel::com::ArgKind::Interface && arg.iid) return *arg.iid;
  return base == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
}

// The hook behind every generic vtable entry.
HRESULT CallGeneric(void* itf, const MemberBinding& binding, ArgSlot* args) {
  // The first argument of a vtable call is the pointer the client holds, which is the itf_ of a
  // GenericFacet.
  auto* self = static_cast<GenericInterface*>(itf);
  const MemberDescription* member = nullptr;
  for (const MemberDescription& m : self->described->type.members) {
    // The binding is matched by address, so it has to be the very object that the type description
    // refers to.
    if (m.binding == &binding) member = &m;
  }
  if (!member) return E_NOTIMPL;
  auto write = [&](WireOut& out, WireContext& ctx) {
    int r = 0;
    for (std::size_t i = 0; r >= 0 && i < member->params.size(); ++i) {
      const auto& p = member->params[i];
      // Pure outputs are not sent, while InOut values are.
      if (p.direction == ParamDirection::Out || p.direction == ParamDirection::Retval) continue;
      const VARTYPE base = static_cast<VARTYPE>(p.vt & ~VT_BYREF);
      // A by-reference argument is already a pointer to the caller's value; a by-value one lies in
      // the slot itself.
      const void* src = (p.vt & VT_BYREF) ? args[i].ptr : ValueSlot(args[i], base);
      if (!src) return -EINVAL;
      r = AppendValue(out, base, src, ObjectIid(binding.args[i], base), ctx);
    }
    return r;
  };
  // Checked before sending, because otherwise the far side would do the work and there would be
  // nowhere to put its result.
  for (std::size_t i = 0; i < member->params.size(); ++i) {
    const auto& p = member->params[i];
    if (p.direction != ParamDirection::In && !args[i].ptr) return E_POINTER;
  }
  auto read = [&](sd_bus_message* m, WireContext& ctx) {
    int r = 0;
    for (std::size_t i = 0; r >= 0 && i < member->params.size(); ++i) {
      const auto& p = member->params[i];
      if (p.direction == ParamDirection::In) continue;
      const VARTYPE base = static_cast<VARTYPE>(p.vt & ~VT_BYREF);
      // The new value overwrites the old one, so a string or object held there is released first.
      // This happens only after a success code, so a call that the far side fails leaves the
      // caller's InOut values alone.
      if (p.direction == ParamDirection::InOut) FreeValue(base, args[i].ptr);
      r = ReadValue(m, base, args[i].ptr, ObjectIid(binding.args[i], base), ctx);
    }
    return r;
  };
  return self->owner->Roundtrip(self->described->busName, self->described->MemberName(*member).c_str(), write, read,
                                CallTimeout());
}

// The static object registers CallGeneric during static initialisation, so the hook is in place
// before main runs.
struct InstallHook {
  InstallHook() { kel::com::SetProxyCallHook(&CallGeneric); }
} g_installHook;

}  // namespace

// Sharing ownership keeps the connection alive until the last Release, which still needs it to
// report the proxy as gone.
Proxy::Proxy(std::shared_ptr<Connection> owner, std::string peer, std::string path)
    : owner_(std::move(owner)), peer_(std::move(peer)), path_(std::move(path)) {}

Proxy::~Proxy() = default;

// fetch_add gives the value before the addition, while COM returns the new count.
ULONG Proxy::AddRef() { return refs_.fetch_add(1) + 1; }

ULONG Proxy::Release() {
  const ULONG left = refs_.fetch_sub(1) - 1;
  if (left == 0) {
    // Has to come before the delete, as it uses this proxy's members. From here on the count is 0,
    // so TryAddRef refuses to revive the proxy.
    owner_->ProxyGone(this, peer_, path_, remoteRefs_.load());
    delete this;
  }
  return left;
}

// For code that holds a plain pointer and may race with the last Release. An ordinary AddRef could
// raise the count from 0 to 1 on a proxy that is about to be deleted.
bool Proxy::TryAddRef() {
  ULONG v = refs_.load();
  while (v != 0) {
    // On failure the exchange loads the current count into v, so the loop tests for 0 again before
    // the next try.
    if (refs_.compare_exchange_weak(v, v + 1)) return true;
  }
  return false;
}

// Records that the far side has this interface, which spares QueryInterface a bus call. Repeated
// ids are stored once.
void Proxy::KnowsInterface(REFIID iid) {
  std::lock_guard lock(lock_);
  if (std::find(known_.begin(), known_.end(), iid) == known_.end()) known_.push_back(iid);
}

HRESULT Proxy::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Both ids are answered with the proxy's own IUnknown, without a bus call. Whoever asks for
  // IID_KelBusProxy must treat the result as an IUnknown pointer.
  if (riid == IID_IUnknown || riid == IID_KelBusProxy) {
    AddRef();
    *ppv = static_cast<IUnknown*>(this);
    return S_OK;
  }
  bool known;
  {
    std::lock_guard lock(lock_);
    // Returning the existing facet gives callers the same pointer each time they ask for an
    // interface.
    for (auto& f : facets_) {
      if (f->iid == riid) {
        AddRef();
        *ppv = f->Interface();
        return S_OK;
      }
    }
    known = std::find(known_.begin(), known_.end(), riid) != known_.end();
  }
  if (!known) {
    // The lock is released by now, so a slow peer does not hold up other threads that use this
    // proxy.
    HRESULT hr = Roundtrip("org.kel.IUnknown", "QueryInterface", WriteIid(riid), NoArgs(), CallTimeout());
    // A lost peer and a timeout are passed on, so the caller can tell them from an object that
    // lacks the interface. Any other answer but S_OK becomes E_NOINTERFACE.
    if (hr != S_OK) return hr == RPC_E_DISCONNECTED || hr == RPC_E_TIMEOUT ? hr : E_NOINTERFACE;
  }
  std::unique_ptr<Facet> facet;
  if (HRESULT hr = MakeFacet(riid, &facet); FAILED(hr)) return hr;
  // Set before the facet joins the list, since the searches there compare this id.
  facet->iid = riid;
  std::lock_guard lock(lock_);
  if (std::find(known_.begin(), known_.end(), riid) == known_.end()) known_.push_back(riid);
  // Searched again because two threads can both get this far for the same id. The first facet
  // stored wins and the newer one is destroyed unused, which keeps one pointer per interface.
  for (auto& f : facets_) {
    if (f->iid == riid) {  // another thread made it meanwhile
      AddRef();
      *ppv = f->Interface();
      return S_OK;
    }
  }
  // The list holds owning pointers, so its growth does not move the facets and pointers already
  // given out stay valid.
  facets_.push_back(std::move(facet));
  AddRef();
  *ppv = facets_.back()->Interface();
  return S_OK;
}

// Runs without the lock and leaves out empty on failure. The hand-written interfaces come first,
// so a type library that also describes one of them has no effect on it.
HRESULT Proxy::MakeFacet(REFIID riid, std::unique_ptr<Facet>* out) {
  if (riid == IID_IClassFactory) out->reset(new ClassFactoryFacet(*this));
  else if (riid == IID_IConnectionPointContainer) out->reset(new ContainerFacet(*this));
  else if (riid == IID_IConnectionPoint) out->reset(new PointFacet(*this));
  else if (riid == IID_IEnumConnections) out->reset(new EnumFacet(*this));
  else if (riid == IID_ISupportErrorInfo) out->reset(new ErrorInfoFacet(*this));
  else if (riid == IID_IDispatch) out->reset(new DispatchFacet(*this));
  if (*out) return S_OK;
  const DescribedInterface* described = FindDescribedInterface(riid);
  if (!described) return E_NOINTERFACE;  // no registered type library describes it: it cannot cross
  // A dispinterface has only Invoke, whose calls are sent by member name. Any other kind gets a
  // vtable built from its members.
  if (described->type.kind == kel::com::TypeKind::DispatchInterface) out->reset(new DispInterfaceFacet(*this, *described));
  else out->reset(new GenericFacet(*this, *described));
  return S_OK;
}

HRESULT Proxy::Roundtrip(const std::string& interface, const char* member, const ArgWriter& write, const Writer& read,
                         DWORD timeoutMs) {
  // The call goes over the calling thread's connection, which need not be the one the proxy was
  // made on.
  std::shared_ptr<Connection> via;
  if (HRESULT hr = Connection::ForThisThread(&via); FAILED(hr)) return hr;
  // Either connection may have noticed the peer's end first, so both are asked. This fails at once
  // where a call would otherwise be sent to nobody.
  if (via->PeerGone(peer_) || owner_->PeerGone(peer_)) return RPC_E_DISCONNECTED;
  WireContext ctx{*via, peer_};
  // One-way: success means only that the message was accepted for sending, and read is ignored.
  if (timeoutMs == 0) {
    return via->Post(peer_, path_, interface, member, [&](WireOut& out) { return write ? write(out, ctx) : 0; });
  }
  Message call;
  if (HRESULT hr = via->NewCall(peer_, path_, interface, member, &call); FAILED(hr)) return hr;
  if (write) {
    MessageOut out(call.get());
    // An argument that cannot be written ends the call before anything is sent.
    if (int r = write(out, ctx); r < 0) return FromArgumentErrno(r);
  }
  // Clears this thread's error object, so one left from an earlier call is not taken for the
  // outcome of this one.
  SetErrorInfo(0, nullptr);
  Message reply;
  if (HRESULT hr = via->Call(call.get(), timeoutMs, &reply); FAILED(hr)) return hr;
  // The reply begins with hr, so the reader starts at the first value after it. A transport
  // failure has already returned above, which makes this the far object's own answer.
  HRESULT hr = ReadReplyResult(reply.get());
  if (SUCCEEDED(hr) && read) {
    // The far side succeeded, but its out values do not have the expected form, so the caller must
    // not see a success.
    if (int r = read(reply.get(), ctx); r < 0) return RPC_E_INVALID_DATA;
  }
  // Success codes other than S_OK, such as S_FALSE, reach the caller unchanged.
  return hr;
}

}  // namespace kel::bus
