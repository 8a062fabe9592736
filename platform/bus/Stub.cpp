/*
 * Answers D-Bus method calls by running them on exported COM objects. Dispatch looks up the export
 * by object path, holds a reference to its object and picks a handler by interface name: IUnknown
 * first, then the table of hand-written interfaces, then the described interfaces recorded in the
 * export. A handler reads its arguments from the message in wire order, calls the object, and
 * gives Incoming::Reply the HRESULT plus, where there are results, a writer for them. The writer
 * runs before Reply returns, so it may borrow the handler's locals, which are released only
 * afterwards.
 */
#include "platform/bus/internal/Stub.h"

#include <cstring>

#include "platform/bus/internal/Descriptions.h"
#include "platform/bus/internal/Proxy.h"
#include "platform/bus/internal/Wire.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/Variant.h"
#include "platform/win/Text.h"

namespace kel::bus {
namespace {

using kel::com::MemberDescription;
using kel::com::ParamDirection;
using kel::com::TypeDescription;

// Storage for one parameter of a described call. The parameter's VARTYPE without VT_BYREF tells
// which member is live; a VT_DATE lives in r8. The union frees nothing itself, so whoever fills a
// cell must release it by type, as FreeCells does below.
union Cell {
  SHORT i2;
  VARIANT_BOOL boolean;
  LONG i4;
  double r8;
  BSTR bstr;
  IUnknown* unknown;
  VARIANT var;
};

// One incoming call being answered.
struct Incoming {
  Connection& connection;
  sd_bus_message* call;
  WireContext ctx;
  bool wantsReply;

  // Sends hr back, followed by what outs writes. The writer is run only when hr is a success code,
  // so a failed call carries no results. It is run here and not stored, which is why handlers can
  // pass lambdas that capture locals by reference.
  void Reply(HRESULT hr, const Proxy::Writer& outs = nullptr) {
    if (!wantsReply) return;
    Message reply;
    if (FAILED(NewReply(call, hr, &reply))) return;
    if (SUCCEEDED(hr) && outs && outs(reply.get(), ctx) < 0) {
      // The object answered but its results cannot travel: say so instead of sending half a reply.
      SetErrorInfo(0, nullptr);
      if (FAILED(NewReply(call, RPC_E_INVALID_DATA, &reply))) return;
    }
    connection.Send(reply.get(), true);
  }
  // Answers with a D-Bus error instead of an HRESULT. It is used when the call never reached a
  // member: unknown object, interface or method. Failures of the object itself go through Reply.
  void ReplyError(const char* name, const char* text) {
    if (!wantsReply) return;
    sd_bus_error e = SD_BUS_ERROR_MAKE_CONST(name, text);
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_error(call, &m, &e) >= 0) {
      // Our own reference to the message is dropped right after sending.
      connection.Send(m, true);
      sd_bus_message_unref(m);
    }
  }
  // Consumes one string from the call and parses it as a GUID. False covers both a missing string
  // and text that is not a GUID, so callers must not use iid then.
  bool ReadIid(IID* iid) {
    const char* text = nullptr;
    return sd_bus_message_read(call, "s", &text) >= 0 && kel::GuidFromString(kel::ToUtf16(text), iid);
  }
};

// The QueryInterface result is dropped on purpose: on failure the pointer stays null, and the
// handlers test for that and answer E_NOINTERFACE.
template <class I>
ComPtr<I> As(IUnknown* object) {
  ComPtr<I> p;
  object->QueryInterface(IID_PPV_ARGS(p.Put()));
  return p;
}

// The writer borrows both arguments: the object without a reference and the IID by address. It
// must therefore run while the caller's ComPtr and IID are still alive, which holds when it is
// passed straight to Reply.
Proxy::Writer WriteObject(IUnknown* object, REFIID iid) {
  return [object, &iid](sd_bus_message* m, WireContext& ctx) { return AppendObject(m, object, iid, ctx); };
}

// Handles reference counting between processes as well as QueryInterface. Release and Share only
// adjust the connection's export records and send no reply; they do not touch the object here.
void DispatchUnknown(Incoming& in, const char* path, IUnknown* object, const char* member) {
  if (std::strcmp(member, "Release") == 0) {
    uint32_t n = 0;
    if (sd_bus_message_read(in.call, "u", &n) >= 0) in.connection.ReleaseExport(path, in.ctx.peer, n);
    return;
  }
  if (std::strcmp(member, "Share") == 0) {
    const char* peer = nullptr;
    IID iid;
    if (sd_bus_message_read(in.call, "s", &peer) >= 0 && in.ReadIid(&iid)) in.connection.ShareExport(path, peer, iid);
    return;
  }
  IID iid;
  if (std::strcmp(member, "QueryInterface") != 0 || !in.ReadIid(&iid)) {
    in.ReplyError(SD_BUS_ERROR_UNKNOWN_METHOD, "no such member of org.kel.IUnknown");
    return;
  }
  ComPtr<IUnknown> p;
  HRESULT hr = object->QueryInterface(iid, p.PutVoid());
  if (SUCCEEDED(hr)) {
    // The export is looked up again because it may have gone while the object's QueryInterface
    // ran. Recording the IID is what lets later calls on a described interface get through, since
    // Dispatch searches this list. An IID already present is not added twice.
    if (Connection::Export* e = in.connection.FindExport(path)) {
      if (std::find(e->interfaces.begin(), e->interfaces.end(), iid) == e->interfaces.end()) e->interfaces.push_back(iid);
    }
  }
  // Only the HRESULT travels; the pointer obtained is released on return, as the object is already
  // reachable under this path.
  in.Reply(hr);
}

void DispatchClassFactory(Incoming& in, IUnknown* object, const char* member) {
  auto factory = As<IClassFactory>(object);
  if (!factory) return in.Reply(E_NOINTERFACE);
  if (std::strcmp(member, "LockServer") == 0) {
    // sd-bus stores a D-Bus boolean in an int, so a bool here would be overrun.
    int lock = 0;
    if (sd_bus_message_read(in.call, "b", &lock) < 0) return in.Reply(RPC_E_INVALID_DATA);
    // The lock is taken through the connection, with path and peer, and not directly on the
    // factory, so it can be tied to the caller that asked for it.
    return in.Reply(in.connection.LockServerFor(sd_bus_message_get_path(in.call), in.ctx.peer, factory.get(), lock));
  }
  IID iid;
  if (!in.ReadIid(&iid)) return in.Reply(RPC_E_INVALID_DATA);
  ComPtr<IUnknown> created;
  // The outer object is always null: aggregation is not offered across the bus.
  HRESULT hr = factory->CreateInstance(nullptr, iid, created.PutVoid());
  in.Reply(hr, WriteObject(created.get(), iid));
}

// At most this many connection points travel in one EnumConnectionPoints reply.
constexpr ULONG kMaxPoints = 256;

void DispatchContainer(Incoming& in, IUnknown* object, const char* member) {
  auto container = As<IConnectionPointContainer>(object);
  IID iid;
  if (!container) return in.Reply(E_NOINTERFACE);
  if (std::strcmp(member, "EnumConnectionPoints") == 0) {
    ComPtr<IEnumConnectionPoints> walk;
    HRESULT hr = container->EnumConnectionPoints(walk.Put());
    std::vector<ComPtr<IConnectionPoint>> points;
    // Fetches one point at a time until Next gives anything but S_OK, or kMaxPoints are held. A
    // failing Next only ends the list; hr keeps the result of EnumConnectionPoints, so the points
    // gathered so far still travel.
    for (ComPtr<IConnectionPoint> point; SUCCEEDED(hr) && walk && points.size() < kMaxPoints; point.Reset()) {
      ULONG fetched = 0;
      if (walk->Next(1, point.Put(), &fetched) != S_OK || fetched != 1) break;
      points.push_back(std::move(point));
    }
    return in.Reply(hr, [&](sd_bus_message* m, WireContext& ctx) {
      int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "(sosay)");
      for (std::size_t i = 0; r >= 0 && i < points.size(); ++i) r = AppendObject(m, points[i].get(), IID_IConnectionPoint, ctx);
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    });
  }
  // Whatever is not EnumConnectionPoints is taken as FindConnectionPoint. A new member has to be
  // tested above this line.
  if (!in.ReadIid(&iid)) return in.Reply(RPC_E_INVALID_DATA);
  ComPtr<IConnectionPoint> point;
  HRESULT hr = container->FindConnectionPoint(iid, point.Put());
  in.Reply(hr, WriteObject(point.get(), IID_IConnectionPoint));
}

void DispatchPoint(Incoming& in, IUnknown* object, const char* member) {
  auto point = As<IConnectionPoint>(object);
  if (!point) return in.Reply(E_NOINTERFACE);
  if (std::strcmp(member, "Advise") == 0) {
    void* sink = nullptr;
    if (ReadObject(in.call, IID_IUnknown, &sink, in.ctx) < 0) return in.Reply(RPC_E_INVALID_DATA);
    // ReadObject hands over a reference, which is adopted without another AddRef. A connection
    // point that accepts the sink takes its own reference, so ours can go when this block ends.
    auto held = ComPtr<IUnknown>::Adopt(static_cast<IUnknown*>(sink));
    DWORD cookie = 0;
    HRESULT hr = point->Advise(held.get(), &cookie);
    return in.Reply(hr, [cookie](sd_bus_message* m, WireContext&) { return sd_bus_message_append(m, "u", cookie); });
  }
  if (std::strcmp(member, "Unadvise") == 0) {
    uint32_t cookie = 0;
    if (sd_bus_message_read(in.call, "u", &cookie) < 0) return in.Reply(RPC_E_INVALID_DATA);
    return in.Reply(point->Unadvise(cookie));
  }
  if (std::strcmp(member, "GetConnectionInterface") == 0) {
    // Starts as GUID_NULL so that the text built below is well defined even if the call fails.
    IID iid = GUID_NULL;
    HRESULT hr = point->GetConnectionInterface(&iid);
    std::string text = kel::GuidToUtf8(iid);
    return in.Reply(hr, [text](sd_bus_message* m, WireContext&) { return sd_bus_message_append(m, "s", text.c_str()); });
  }
  if (std::strcmp(member, "GetConnectionPointContainer") == 0) {
    ComPtr<IConnectionPointContainer> container;
    HRESULT hr = point->GetConnectionPointContainer(container.Put());
    return in.Reply(hr, WriteObject(container.get(), IID_IConnectionPointContainer));
  }
  // EnumConnections takes no arguments and is the fallback for member names not matched above.
  ComPtr<IEnumConnections> connections;
  HRESULT hr = point->EnumConnections(connections.Put());
  in.Reply(hr, WriteObject(connections.get(), IID_IEnumConnections));
}

void DispatchEnum(Incoming& in, IUnknown* object, const char* member) {
  auto connections = As<IEnumConnections>(object);
  if (!connections) return in.Reply(E_NOINTERFACE);
  if (std::strcmp(member, "Reset") == 0) return in.Reply(connections->Reset());
  if (std::strcmp(member, "Clone") == 0) {
    ComPtr<IEnumConnections> clone;
    HRESULT hr = connections->Clone(clone.Put());
    return in.Reply(hr, WriteObject(clone.get(), IID_IEnumConnections));
  }
  // Reset and Clone carry no arguments and had to be answered before this read. Skip and Next both
  // start with a count.
  uint32_t count = 0;
  if (sd_bus_message_read(in.call, "u", &count) < 0) return in.Reply(RPC_E_INVALID_DATA);
  if (std::strcmp(member, "Skip") == 0) return in.Reply(connections->Skip(count));
  // The caller chooses the count, so it is capped before it sizes the buffer: a request for 1000
  // asks the object for at most 256.
  count = std::min<uint32_t>(count, 256);
  std::vector<CONNECTDATA> data(count);
  ULONG fetched = 0;
  // Next may return S_FALSE with fewer entries than asked. That is a success code, so Reply still
  // runs the writer, which sends just the fetched ones.
  HRESULT hr = connections->Next(count, data.data(), &fetched);
  in.Reply(hr, [&](sd_bus_message* m, WireContext& ctx) {
    int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "((sosay)u)");
    for (ULONG i = 0; r >= 0 && i < fetched; ++i) {
      // Each element is a struct holding the sink, itself a struct, and then its cookie.
      r = sd_bus_message_open_container(m, SD_BUS_TYPE_STRUCT, "(sosay)u");
      if (r >= 0) r = AppendObject(m, data[i].pUnk, IID_IUnknown, ctx);
      if (r >= 0) r = sd_bus_message_append(m, "u", data[i].dwCookie);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  });
  // Next gave us a reference on each pUnk. They are released only after Reply, because the writer
  // above still reads them.
  for (ULONG i = 0; i < fetched; ++i) {
    if (data[i].pUnk) data[i].pUnk->Release();
  }
}

// The interface has a single method, so the member name is not looked at.
void DispatchSupportErrorInfo(Incoming& in, IUnknown* object, const char*) {
  auto support = As<ISupportErrorInfo>(object);
  IID iid;
  if (!support) return in.Reply(E_NOINTERFACE);
  if (!in.ReadIid(&iid)) return in.Reply(RPC_E_INVALID_DATA);
  in.Reply(support->InterfaceSupportsErrorInfo(iid));
}

// Plain IDispatch, by DISPID with VARIANT arguments.
void DispatchDispatch(Incoming& in, IUnknown* object, const char* member) {
  auto dispatch = As<IDispatch>(object);
  if (!dispatch) return in.Reply(E_NOINTERFACE);
  if (std::strcmp(member, "GetTypeInfo") == 0) {
    // Only the type's id travels: the caller rebuilds the type information from its own description.
    ComPtr<ITypeInfo> info;
    HRESULT hr = dispatch->GetTypeInfo(0, 0, info.Put());
    TYPEATTR* attr = nullptr;
    // A success code without a type info would crash the next step, so it is turned into a
    // failure.
    if (SUCCEEDED(hr) && !info) hr = E_UNEXPECTED;
    if (SUCCEEDED(hr)) hr = info->GetTypeAttr(&attr);
    // The GUID is copied out as text before ReleaseTypeAttr, after which attr must not be read.
    const std::string text = kel::GuidToUtf8(attr ? attr->guid : GUID_NULL);
    if (attr) info->ReleaseTypeAttr(attr);
    return in.Reply(hr, [&](sd_bus_message* m, WireContext&) { return sd_bus_message_append(m, "s", text.c_str()); });
  }
  if (std::strcmp(member, "GetIDsOfNames") == 0) {
    std::vector<std::u16string> names;
    int r = sd_bus_message_enter_container(in.call, SD_BUS_TYPE_ARRAY, "s");
    const char* name = nullptr;
    while (r > 0 && (r = sd_bus_message_read(in.call, "s", &name)) > 0) names.push_back(kel::ToUtf16(name));
    if (r < 0 || names.empty() || names.size() > 64) return in.Reply(RPC_E_INVALID_DATA);
    // Pointers are collected only once names is complete. Growing the vector moves the strings,
    // and a short string keeps its characters inside itself, so earlier pointers would dangle.
    std::vector<LPOLESTR> pointers;
    for (auto& n : names) pointers.push_back(n.data());
    std::vector<DISPID> ids(names.size(), DISPID_UNKNOWN);
    HRESULT hr = dispatch->GetIDsOfNames(IID_NULL, pointers.data(), static_cast<UINT>(pointers.size()), 0, ids.data());
    return in.Reply(hr, [&](sd_bus_message* m, WireContext&) {
      // The size is in bytes: three names give three DISPIDs, 12 bytes.
      return sd_bus_message_append_array(m, 'i', ids.data(), ids.size() * sizeof(DISPID));
    });
  }
  // Everything else is Invoke. The wire order is DISPID, flags, the array of arguments, the array
  // of named DISPIDs, and whether a result is wanted.
  DISPID id = 0;
  uint16_t flags = 0;
  if (sd_bus_message_read(in.call, "iq", &id, &flags) < 0) return in.Reply(RPC_E_INVALID_DATA);
  std::vector<kel::Variant> args;
  int r = sd_bus_message_enter_container(in.call, SD_BUS_TYPE_ARRAY, "(qv)");
  while (r > 0 && args.size() < 64) {
    VARIANT v;
    // Gives 0 at the end of the array, which ends the loop without an error. With exactly 64
    // arguments the loop stops by count instead; a 65th would be left unread, so exiting the
    // container fails and the call is refused as invalid data.
    r = sd_bus_message_peek_type(in.call, nullptr, nullptr);
    if (r <= 0) break;
    r = ReadVariant(in.call, &v, in.ctx);
    if (r < 0) break;
    // Takes over the contents of v by plain copy, so v itself must not be cleared: owned now frees
    // any string or interface in it.
    kel::Variant owned;
    *static_cast<VARIANT*>(&owned) = v;
    args.push_back(std::move(owned));
  }
  if (r >= 0) r = sd_bus_message_exit_container(in.call);
  const void* named = nullptr;
  size_t namedSize = 0;
  int wantResult = 0;
  if (r >= 0) r = sd_bus_message_read_array(in.call, 'i', &named, &namedSize);
  if (r >= 0) r = sd_bus_message_read(in.call, "b", &wantResult);
  if (r < 0) return in.Reply(RPC_E_INVALID_DATA);
  // The array read from the message is borrowed and read-only, with its size in bytes, so 8 bytes
  // make two DISPIDs. It is copied because DISPPARAMS wants a writable pointer.
  std::vector<DISPID> namedIds(static_cast<const DISPID*>(named), static_cast<const DISPID*>(named) + namedSize / sizeof(DISPID));
  // The vector is passed as a plain VARIANT array, which works only as long as kel::Variant adds
  // no data of its own to VARIANT.
  DISPPARAMS params{args.empty() ? nullptr : args.data(), namedIds.empty() ? nullptr : namedIds.data(),
                    static_cast<UINT>(args.size()), static_cast<UINT>(namedIds.size())};
  kel::Variant result;
  // Without wantResult the object gets a null result pointer, yet the reply still carries the
  // untouched result, so its layout stays the same. No EXCEPINFO is requested.
  HRESULT hr = dispatch->Invoke(id, IID_NULL, 0, flags, &params, wantResult ? &result : nullptr, nullptr, nullptr);
  in.Reply(hr, [&](sd_bus_message* m, WireContext& ctx) { return AppendVariant(m, result, ctx); });
}

// A member of an interface described in a type library.
void DispatchDescribed(Incoming& in, IUnknown* object, const DescribedInterface& described, const char* member) {
  const TypeDescription& type = described.type;
  const MemberDescription* found = described.Member(member);
  if (!found) return in.ReplyError(SD_BUS_ERROR_UNKNOWN_METHOD, "no such member");
  const auto& params = found->params;
  Cell cells[kel::com::kMaxParams] = {};
  kel::com::ArgSlot slots[kel::com::kMaxParams + 1] = {};
  // Frees the cells on every way out, including a read that fails halfway. Being declared after
  // cells and before the later locals, it runs once the reply is written and the interface
  // pointers are released, but while the cells still exist.
  struct FreeCells {
    const MemberDescription& member;
    Cell* cells;
    ~FreeCells() {
      for (std::size_t i = 0; i < member.params.size(); ++i) FreeValue(member.params[i].vt, &cells[i]);
    }
  } freeCells{*found, cells};
  const bool dispInterface = type.kind == kel::com::TypeKind::DispatchInterface;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& p = params[i];
    const VARTYPE base = static_cast<VARTYPE>(p.vt & ~VT_BYREF);
    // The binding is consulted only for ordinary interfaces, where it may name a more exact IID
    // for the parameter. Otherwise VT_DISPATCH means IDispatch and the rest falls back to
    // IUnknown.
    const IID& iid = !dispInterface && found->binding->args[i].iid ? *found->binding->args[i].iid
                     : base == VT_DISPATCH                          ? IID_IDispatch
                                                                    : IID_IUnknown;
    // Out parameters are not on the wire in this direction; reading one would shift all those
    // after it.
    if (p.direction == ParamDirection::In || p.direction == ParamDirection::InOut) {
      if (ReadValue(in.call, base, &cells[i], iid, in.ctx) < 0) return in.Reply(RPC_E_INVALID_DATA);
    }
  }
  HRESULT hr;
  kel::Variant result;
  if (dispInterface) {
    // Events reach the sink through its own Invoke, arguments in reverse order.
    std::vector<kel::Variant> args(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      // With three parameters, the first goes to args[2] and the last to args[0], as DISPPARAMS
      // requires.
      VARIANT& v = args[params.size() - 1 - i];
      const VARTYPE base = static_cast<VARTYPE>(params[i].vt & ~VT_BYREF);
      // Both args and cells free what they hold, so each argument needs a value of its own:
      // variants and strings are duplicated and interfaces get an AddRef. Sharing the pointer
      // would free it twice.
      switch (base) {
        case VT_VARIANT: VariantCopy(&v, &cells[i].var); break;
        case VT_I2: v.vt = VT_I2; v.iVal = cells[i].i2; break;
        case VT_BOOL: v.vt = VT_BOOL; v.boolVal = cells[i].boolean; break;
        case VT_I4: v.vt = VT_I4; v.lVal = cells[i].i4; break;
        case VT_R8: v.vt = VT_R8; v.dblVal = cells[i].r8; break;
        case VT_DATE: v.vt = VT_DATE; v.date = cells[i].r8; break;
        // Copied by length, not up to the first zero, so embedded zero characters survive.
        case VT_BSTR: v.vt = VT_BSTR; v.bstrVal = SysAllocStringLen(cells[i].bstr, SysStringLen(cells[i].bstr)); break;
        default:
          v.vt = base;
          v.punkVal = cells[i].unknown;
          if (v.punkVal) v.punkVal->AddRef();
          break;
      }
    }
    ComPtr<IDispatch> sink;
    // A sink may answer only to IDispatch and not to the event interface's own IID, so that is
    // tried second.
    if (FAILED(object->QueryInterface(type.guid, sink.PutVoid()))) object->QueryInterface(IID_PPV_ARGS(sink.Put()));
    if (!sink) return in.Reply(E_NOINTERFACE);
    DISPPARAMS dp{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    hr = sink->Invoke(found->dispid, IID_NULL, 0, DISPATCH_METHOD, &dp, in.wantsReply ? &result : nullptr, nullptr,
                      nullptr);
    return in.Reply(hr, [&](sd_bus_message* m, WireContext& ctx) { return AppendVariant(m, result, ctx); });
  }
  ComPtr<IUnknown> itf;
  if (FAILED(object->QueryInterface(type.guid, itf.PutVoid()))) return in.Reply(E_NOINTERFACE);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const VARTYPE base = static_cast<VARTYPE>(params[i].vt & ~VT_BYREF);
    // By-reference parameters get the address of their cell. What the object writes there is what
    // the reply writer below picks up, and FreeCells releases it later.
    if (params[i].vt & VT_BYREF) {
      slots[i].ptr = &cells[i];
      continue;
    }
    switch (base) {
      case VT_I2:
      // VT_BOOL is read through i2 because both are 16 bits wide and share the same storage in the
      // union.
      case VT_BOOL: slots[i].i2 = cells[i].i2; break;
      case VT_I4: slots[i].i4 = cells[i].i4; break;
      case VT_R8:
      case VT_DATE: slots[i].r8 = cells[i].r8; break;
      case VT_VARIANT: slots[i].var = cells[i].var; break;  // lent: the cell still owns it
      default: slots[i].ptr = cells[i].unknown; break;       // BSTR or interface, lent the same way
    }
  }
  hr = found->binding->call(itf.get(), slots);
  // Sends Out and InOut values in declaration order, skipping In. The caller has to read them in
  // that same order, as nothing in the reply names them.
  in.Reply(hr, [&](sd_bus_message* m, WireContext& ctx) {
    int r = 0;
    for (std::size_t i = 0; r >= 0 && i < params.size(); ++i) {
      const auto& p = params[i];
      if (p.direction == ParamDirection::In) continue;
      const VARTYPE base = static_cast<VARTYPE>(p.vt & ~VT_BYREF);
      const IID& iid = found->binding->args[i].iid ? *found->binding->args[i].iid : IID_IUnknown;
      r = AppendValue(m, base, &cells[i], iid, ctx);
    }
    return r;
  });
}

using Handler = void (*)(Incoming&, IUnknown*, const char*);
// Pairs an exact bus interface name with its handler. A new hand-written interface needs only a
// handler and a row in the table below; IUnknown stays outside because its handler also needs the
// path.
struct HandWritten {
  const char* interface;
  Handler handler;
};
constexpr HandWritten kHandWritten[] = {
    {"org.kel.IClassFactory", &DispatchClassFactory},
    {"org.kel.IConnectionPointContainer", &DispatchContainer},
    {"org.kel.IConnectionPoint", &DispatchPoint},
    {"org.kel.IEnumConnections", &DispatchEnum},
    {"org.kel.ISupportErrorInfo", &DispatchSupportErrorInfo},
    {"org.kel.IDispatch", &DispatchDispatch},
};

}  // namespace

// Entry point for one incoming call. The checks go from general to specific, and the first
// interface match answers.
void Dispatch(Connection& connection, sd_bus_message* call) {
  const char* sender = sd_bus_message_get_sender(call);
  CallerScope caller(sender);  // made first, ended last: its AfterReply jobs run once the reply has gone
  // The sender's name becomes the peer in the wire context, or an empty string if the message has
  // none. wantsReply is fixed here, so handlers can call Reply without checking it themselves.
  Incoming in{connection, call, WireContext{connection, sender ? sender : ""},
              sd_bus_message_get_expect_reply(call) > 0};
  const char* path = sd_bus_message_get_path(call);
  const char* interface = sd_bus_message_get_interface(call);
  const char* member = sd_bus_message_get_member(call);
  Connection::Export* e = path ? connection.FindExport(path) : nullptr;
  if (!e || !interface || !member) return in.ReplyError(SD_BUS_ERROR_UNKNOWN_OBJECT, "no such object");
  ComPtr<IUnknown> object = e->object;  // the export may go while the call runs
  SetErrorInfo(0, nullptr);  // only what this call sets travels back
  // An export being withdrawn refuses only class factory calls, so no new objects are created
  // through it; calls on its other interfaces, Release among them, still go through.
  if (e->withdrawing && std::strcmp(interface, "org.kel.IClassFactory") == 0) return in.Reply(CO_E_SERVER_STOPPING);
  if (std::strcmp(interface, "org.kel.IUnknown") == 0) return DispatchUnknown(in, path, object.get(), member);
  // These names are matched without looking at the export's interface list. The handler asks the
  // object itself and answers E_NOINTERFACE if it is not supported.
  for (const HandWritten& h : kHandWritten) {
    if (std::strcmp(interface, h.interface) == 0) return h.handler(in, object.get(), member);
  }
  // Described interfaces are reachable only if their IID is in the export's list, for example
  // after a successful QueryInterface. IIDs with no description are skipped.
  for (const IID& iid : e->interfaces) {
    const DescribedInterface* described = FindDescribedInterface(iid);
    // The loop ends with the call: the export's list may change while it runs.
    if (described && described->busName == interface) return DispatchDescribed(in, object.get(), *described, member);
  }
  in.ReplyError(SD_BUS_ERROR_UNKNOWN_INTERFACE, "the object does not offer this interface here");
}

}  // namespace kel::bus
