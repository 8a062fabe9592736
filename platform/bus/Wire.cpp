#include "platform/bus/internal/Wire.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/bus/internal/Proxy.h"
#include "platform/com/Bstr.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/HResult.h"
#include "platform/com/MemoryStream.h"
#include "platform/com/Persist.h"
#include "platform/com/Variant.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"

namespace kel::bus {
namespace {

// Fields in wire order: connection name, object path, interface id as text, persisted bytes.
// Container calls for a struct take this without parentheses; inside a variant or a full signature
// it is written "(sosay)".
constexpr char kObjectSignature[] = "sosay";

// A null BSTR becomes an empty string, because the D-Bus string type has no null; the reader
// cannot tell the two apart.
std::string Utf8(BSTR b) { return b ? kel::ToUtf8(std::u16string_view(b, SysStringLen(b))) : std::string(); }

// Whether objects of clsid travel by value: the class is registered in process, so the far side can rebuild
// it. Cached per registry generation, by the id itself: log items cross at event rates, one look-up per copy.
bool RegisteredInProcess(const CLSID& clsid) {
  static std::mutex mutex;
  static std::unordered_map<GUID, bool> cache;  // std::hash<GUID>: platform/com/Guid.h
  static std::uint64_t generation = 0;
  const std::uint64_t now = kel::win::RegistryGeneration();
  {
    std::lock_guard lock(mutex);
    if (now != generation) {
      cache.clear();
      generation = now;
    }
    if (auto it = cache.find(clsid); it != cache.end()) return it->second;
  }
  kel::win::RegistryKey k;
  const bool registered = k.Open(HKEY_CLASSES_ROOT, u"CLSID\\" + kel::GuidToString(clsid) + u"\\InprocServer32",
                                 KEY_QUERY_VALUE) == ERROR_SUCCESS;
  std::lock_guard lock(mutex);
  if (cache.size() > 256) cache.clear();
  cache[clsid] = registered;
  return registered;
}

// The last object this thread sent by value and the bytes that Save made of it. An item delivered to many
// clients is persisted once: each copy after the first reuses the bytes while the object says it has not
// changed since that Save (IsDirty S_FALSE; a class that cannot tell is persisted every time). The reference
// is held until the thread next waits (ForgetPersisted, from the idle hook), so a freed object's address is
// never taken for a new object's, and the object outlives its delivery only until then.
struct LastPersisted {
  ComPtr<IUnknown> identity;
  std::shared_ptr<const std::vector<BYTE>> bytes;
};
thread_local LastPersisted t_lastPersisted;

// The persisted bytes of an object that travels by value; null when it travels by reference.
std::shared_ptr<const std::vector<BYTE>> ByValueBytes(IUnknown* object) {
  ComPtr<IPersistStream> persist;
  if (FAILED(object->QueryInterface(IID_PPV_ARGS(persist.Put())))) return nullptr;
  ComPtr<IUnknown> identity;
  object->QueryInterface(IID_PPV_ARGS(identity.Put()));
  LastPersisted& last = t_lastPersisted;
  if (identity && identity == last.identity && persist->IsDirty() == S_FALSE) return last.bytes;
  CLSID clsid;
  if (FAILED(persist->GetClassID(&clsid)) || !RegisteredInProcess(clsid)) return nullptr;
  ComPtr<kel::com::MemoryStream> stream;
  if (FAILED(kel::com::MakeObject(&stream))) return nullptr;
  if (FAILED(OleSaveToStream(persist.get(), stream.get()))) return nullptr;
  auto content = stream->Content();
  auto bytes = std::make_shared<const std::vector<BYTE>>(content.begin(), content.end());
  if (bytes->empty()) return nullptr;
  last.identity = std::move(identity);
  last.bytes = bytes;
  return bytes;
}

// An object sent by value, rebuilt from its class id and persisted data.
HRESULT Rebuild(const void* bytes, size_t size, REFIID iid, void** out) {
  auto data = std::make_shared<kel::com::MemoryStream::Bytes>(static_cast<const BYTE*>(bytes),
                                                              static_cast<const BYTE*>(bytes) + size);
  ComPtr<kel::com::MemoryStream> stream;
  if (HRESULT hr = kel::com::MakeObject(&stream, data); FAILED(hr)) return hr;
  // The class id at the head of the bytes selects the class to create; iid only selects the
  // interface returned.
  return OleLoadFromStream(stream.get(), iid, out);
}

// A proxy travels on as its owner's own reference, so the receiver calls the owner directly instead of
// through this process: the owner is first told (one-way, on the connection that carries the reference
// after it, so it comes first) to count one reference for the receiver. Only between unique names, since
// those are what references are counted by; else the proxy is exported like any object.
bool OwnersReference(IUnknown* object, const IID& iid, WireContext& ctx, std::string* name, std::string* path) {
  ComPtr<Proxy> proxy;
  if (FAILED(object->QueryInterface(IID_KelBusProxy, proxy.PutVoid()))) return false;
  if (!IsUniqueName(proxy->Peer()) || !IsUniqueName(ctx.peer)) return false;
  if (ctx.peer != proxy->Peer()) {  // back to the owner itself: it finds its own object, nothing to count
    Message share;
    if (FAILED(ctx.connection.NewCall(proxy->Peer(), proxy->Path(), "org.kel.IUnknown", "Share", &share)) ||
        sd_bus_message_append(share.get(), "ss", ctx.peer.c_str(), kel::GuidToUtf8(iid).c_str()) < 0 ||
        FAILED(ctx.connection.Send(share.get()))) {
      return false;
    }
  }
  *name = proxy->Peer();
  *path = proxy->Path();
  return true;
}

// An object's reference on the wire (sosay): its owner's bus name, its path, the interface, and by value its bytes.
int AppendObjectFields(WireOut& out, const char* name, const char* path, const char* iid, const void* bytes,
                       std::size_t size) {
  int r = out.Open(SD_BUS_TYPE_STRUCT, kObjectSignature);
  if (r >= 0) r = out.Text(name);
  if (r >= 0) r = out.ObjectPath(path);
  if (r >= 0) r = out.Text(iid);
  if (r >= 0) r = out.Bytes(bytes, size);
  if (r >= 0) r = out.Close();
  return r;
}

}  // namespace

void ForgetPersisted() {
  // Taken out first: the object's release may run code of its own, which finds nothing kept.
  const LastPersisted dropped = std::exchange(t_lastPersisted, {});
}

// sd-bus returns negative errno values on failure and zero or positive numbers on success, so a
// result of 1 is S_OK and -EPIPE becomes RPC_E_DISCONNECTED.
HRESULT FromErrno(int r) {
  if (r >= 0) return S_OK;
  switch (-r) {
    case ENOMEM: return E_OUTOFMEMORY;
    // These come from malformed or mismatched message contents, and also from the append functions
    // here, which return -EINVAL for a type they do not carry.
    case EINVAL:
    case ENXIO:
    case EBADMSG: return RPC_E_INVALID_DATA;
    case ENOTCONN:
    case ECONNRESET:
    case EPIPE: return RPC_E_DISCONNECTED;
    case ETIMEDOUT: return RPC_E_TIMEOUT;
    case EACCES:
    case EPERM: return E_ACCESSDENIED;
    default: return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
  }
}

const char* SignatureOf(VARTYPE vt) {
  // The by-reference flag does not change the wire type: VT_BYREF | VT_I4 is 0x4003, which masks
  // to 3 and gives "i". These strings must agree with what AppendValue writes and ReadValue reads.
  switch (vt & ~VT_BYREF) {
    case VT_I2: return "n";
    case VT_BOOL: return "b";
    case VT_I4: return "i";
    case VT_R8:
    case VT_DATE: return "d";
    case VT_BSTR: return "s";
    case VT_DISPATCH:
    case VT_UNKNOWN: return "(sosay)";
    case VT_VARIANT: return "(qv)";
    default: return nullptr;
  }
}

int AppendObject(WireOut& out, IUnknown* object, const IID& iid, WireContext& ctx) {
  if (!object) return AppendObjectFields(out, "", "/", "", nullptr, 0);
  const std::shared_ptr<const std::vector<BYTE>> bytes = ByValueBytes(object);
  std::string name, path = "/";
  if (!bytes && !OwnersReference(object, iid, ctx, &name, &path)) {
    path = ctx.connection.ExportObject(object, iid, ctx.peer);
    name = ctx.connection.UniqueName();
  }
  return AppendObjectFields(out, name.c_str(), path.c_str(), kel::GuidToUtf8(iid).c_str(),
                            bytes ? bytes->data() : nullptr, bytes ? bytes->size() : 0);
}

int ReadObject(sd_bus_message* m, const IID& iid, void** out, WireContext& ctx) {
  *out = nullptr;
  const char *name = nullptr, *path = nullptr, *iidText = nullptr;
  const void* bytes = nullptr;
  size_t size = 0;
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, kObjectSignature);
  if (r >= 0) r = sd_bus_message_read(m, "sos", &name, &path, &iidText);
  if (r >= 0) r = sd_bus_message_read_array(m, 'y', &bytes, &size);
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r < 0) return r;
  if (size > 0) return SUCCEEDED(Rebuild(bytes, size, iid, out)) ? 0 : -EBADMSG;
  if (std::strcmp(path, "/") == 0 || !*name) return 0;
  if (ctx.connection.UniqueName() == name) {
    // One of this connection's own objects, come back: the object itself, not a proxy of it.
    Connection::Export* e = ctx.connection.FindExport(path);
    if (!e || FAILED(e->object->QueryInterface(iid, out))) *out = nullptr;
    return 0;
  }
  IID known = iid;
  kel::GuidFromString(kel::ToUtf16(iidText), &known);
  ComPtr<IUnknown> proxy;
  if (FAILED(ctx.connection.ProxyFor(name, path, known, proxy.Put()))) return -ENOMEM;
  // An interface other than the one announced is asked of the far side (S_OK or a null pointer).
  if (FAILED(proxy->QueryInterface(iid, out))) *out = nullptr;
  return 0;
}

int AppendVariant(WireOut& out, const VARIANT& in, WireContext& ctx) {
  const VARIANT* v = &in;
  VARIANT direct;
  if (in.vt & VT_BYREF) {
    // Read through: the value travels, the reference stays here.
    direct.vt = static_cast<VARTYPE>(in.vt & ~VT_BYREF);
    switch (direct.vt) {
      case VT_I2: direct.iVal = *in.piVal; break;
      case VT_BOOL: direct.boolVal = *in.pboolVal; break;
      case VT_I4: direct.lVal = *in.plVal; break;
      case VT_ERROR: direct.scode = *in.pscode; break;
      case VT_R8: direct.dblVal = *in.pdblVal; break;
      case VT_DATE: direct.date = *in.pdate; break;
      case VT_BSTR: direct.bstrVal = *in.pbstrVal; break;
      case VT_UNKNOWN: direct.punkVal = *in.ppunkVal; break;
      case VT_DISPATCH: direct.pdispVal = *in.ppdispVal; break;
      case VT_VARIANT: return AppendVariant(out, *in.pvarVal, ctx);
      default: return -EINVAL;
    }
    v = &direct;
  }
  int r = out.Open(SD_BUS_TYPE_STRUCT, "qv");
  if (r >= 0) r = out.U16(static_cast<uint16_t>(v->vt));
  if (r < 0) return r;
  // The value in its variant, with the signature it travels as.
  auto one = [&out](const char* signature, auto&& write) {
    int r = out.Open(SD_BUS_TYPE_VARIANT, signature);
    if (r >= 0) r = write();
    if (r >= 0) r = out.Close();
    return r;
  };
  switch (v->vt) {
    case VT_EMPTY:
    case VT_NULL: {
      const uint8_t none = 0;
      r = one("y", [&] { return out.Basic(SD_BUS_TYPE_BYTE, &none); });
      break;
    }
    case VT_I2: r = one("n", [&] { return out.I16(v->iVal); }); break;
    case VT_BOOL: r = one("b", [&] { return out.Bool(v->boolVal != 0); }); break;
    case VT_I4: r = one("i", [&] { return out.I32(v->lVal); }); break;
    case VT_ERROR: r = one("i", [&] { return out.I32(v->scode); }); break;
    case VT_R8: r = one("d", [&] { return out.Double(v->dblVal); }); break;
    case VT_DATE: r = one("d", [&] { return out.Double(v->date); }); break;
    case VT_BSTR: r = one("s", [&] { return out.Text(Utf8(v->bstrVal).c_str()); }); break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      r = one("(sosay)", [&] {
        return AppendObject(out, v->punkVal, v->vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, ctx);
      });
      break;
    default: return -EINVAL;  // a type the kit does not pass
  }
  if (r >= 0) r = out.Close();
  return r;
}

// Whatever v held before is overwritten, not released, so it must not own anything on entry.
int ReadVariant(sd_bus_message* m, VARIANT* v, WireContext& ctx) {
  VariantInit(v);
  uint16_t vt = 0;
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "qv");
  if (r >= 0) r = sd_bus_message_read(m, "q", &vt);
  if (r < 0) return r;
  const char* contents = nullptr;
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL: {
      uint8_t unused;
      r = sd_bus_message_read(m, "v", "y", &unused);
      break;
    }
    case VT_I2: r = sd_bus_message_read(m, "v", "n", &v->iVal); break;
    case VT_BOOL: {
      // sd-bus stores a boolean as an int, which would overrun the two-byte VARIANT_BOOL if read
      // straight into it.
      int b = 0;
      r = sd_bus_message_read(m, "v", "b", &b);
      v->boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    }
    case VT_I4: r = sd_bus_message_read(m, "v", "i", &v->lVal); break;
    case VT_ERROR: r = sd_bus_message_read(m, "v", "i", &v->scode); break;
    case VT_R8: r = sd_bus_message_read(m, "v", "d", &v->dblVal); break;
    case VT_DATE: r = sd_bus_message_read(m, "v", "d", &v->date); break;
    case VT_BSTR: {
      const char* s = nullptr;
      r = sd_bus_message_read(m, "v", "s", &s);
      // The text belongs to the message, so the variant gets its own BSTR; Detach passes ownership
      // to it.
      if (r >= 0) v->bstrVal = kel::Bstr::FromUtf8(s).Detach();
      break;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      r = sd_bus_message_peek_type(m, nullptr, &contents);
      if (r >= 0) r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "(sosay)");
      void* p = nullptr;
      if (r >= 0) r = ReadObject(m, vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p, ctx);
      if (r >= 0) r = sd_bus_message_exit_container(m);
      v->punkVal = static_cast<IUnknown*>(p);
      break;
    }
    default: return -EBADMSG;
  }
  if (r < 0) {
    VariantClear(v);
    return r;
  }
  // The type is set only after the payload has been read. Until then v is VT_EMPTY, so
  // VariantClear on the failure path does not take a partly written field for a string or pointer.
  v->vt = vt;
  return sd_bus_message_exit_container(m);
}

int AppendValue(WireOut& out, VARTYPE vt, const void* p, const IID& iid, WireContext& ctx) {
  switch (vt & ~VT_BYREF) {
    case VT_I2: return out.I16(*static_cast<const SHORT*>(p));
    case VT_BOOL: return out.Bool(*static_cast<const VARIANT_BOOL*>(p) != 0);
    case VT_I4: return out.I32(*static_cast<const LONG*>(p));
    case VT_R8:
    case VT_DATE: return out.Double(*static_cast<const double*>(p));
    case VT_BSTR: return out.Text(Utf8(*static_cast<const BSTR*>(p)).c_str());
    case VT_DISPATCH:
    case VT_UNKNOWN: return AppendObject(out, *static_cast<IUnknown* const*>(p), iid, ctx);
    case VT_VARIANT: return AppendVariant(out, *static_cast<const VARIANT*>(p), ctx);
    default: return -EINVAL;
  }
}

// Writes into the slot without freeing its old contents. Strings, objects and variants stored here
// belong to the caller, who can release them with FreeValue using the same vt.
int ReadValue(sd_bus_message* m, VARTYPE vt, void* p, const IID& iid, WireContext& ctx) {
  switch (vt & ~VT_BYREF) {
    case VT_I2: return sd_bus_message_read(m, "n", static_cast<SHORT*>(p));
    case VT_BOOL: {
      int b = 0;
      int r = sd_bus_message_read(m, "b", &b);
      *static_cast<VARIANT_BOOL*>(p) = b ? VARIANT_TRUE : VARIANT_FALSE;
      return r;
    }
    case VT_I4: return sd_bus_message_read(m, "i", static_cast<LONG*>(p));
    case VT_R8:
    case VT_DATE: return sd_bus_message_read(m, "d", static_cast<double*>(p));
    case VT_BSTR: {
      const char* s = nullptr;
      int r = sd_bus_message_read(m, "s", &s);
      if (r >= 0) *static_cast<BSTR*>(p) = kel::Bstr::FromUtf8(s).Detach();
      return r;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN: return ReadObject(m, iid, static_cast<void**>(p), ctx);
    case VT_VARIANT: return ReadVariant(m, static_cast<VARIANT*>(p), ctx);
    default: return -EBADMSG;
  }
}

// Strings and pointers are nulled and variants become VT_EMPTY, so a second call on the same slot
// does nothing. Plain numbers own nothing and fall through to the default.
void FreeValue(VARTYPE vt, void* p) {
  switch (vt & ~VT_BYREF) {
    case VT_BSTR: {
      BSTR& b = *static_cast<BSTR*>(p);
      SysFreeString(b);
      b = nullptr;
      break;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      IUnknown*& u = *static_cast<IUnknown**>(p);
      if (u) u->Release();
      u = nullptr;
      break;
    }
    case VT_VARIANT: VariantClear(static_cast<VARIANT*>(p)); break;
    default: break;
  }
}

HRESULT NewReply(sd_bus_message* call, HRESULT hr, Message* reply) {
  sd_bus_message* m = nullptr;
  int r;
  if (SUCCEEDED(hr)) {
    r = sd_bus_message_new_method_return(call, &m);
    if (r >= 0) r = sd_bus_message_append(m, "i", hr);
  } else {
    ComPtr<IErrorInfo> info;
    GetErrorInfo(0, info.Put());
    kel::Bstr description, source;
    GUID guid = GUID_NULL;
    if (info) {
      info->GetDescription(description.Put());
      info->GetSource(source.Put());
      info->GetGUID(&guid);
    }
    const std::shared_ptr<const std::vector<BYTE>> bytes = info ? ByValueBytes(info.get()) : nullptr;
    // The error's description; a failure that set none still says which one it is, for a plain bus caller.
    std::string text = description.IsNull() || description.Length() == 0 ? kel::DescribeHResult(hr) : description.Utf8();
    sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(kFailedError, text.c_str());
    r = sd_bus_message_new_method_error(call, &m, &error);
    if (r >= 0) r = sd_bus_message_append(m, "i", hr);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', bytes ? bytes->data() : nullptr, bytes ? bytes->size() : 0);
    if (r >= 0) r = sd_bus_message_append(m, "ss", source.Utf8().c_str(), kel::GuidToUtf8(guid).c_str());
  }
  if (r < 0) {
    sd_bus_message_unref(m);
    return FromErrno(r);
  }
  reply->reset(m);
  return S_OK;
}

namespace {

HRESULT HResultOfBusError(const char* name) {
  // Exact names are tried before the prefix test below. A missing reply counts as a lost
  // connection, while the explicit time-out error keeps its own code.
  static const struct {
    const char* name;
    HRESULT hr;
  } kMap[] = {
      {SD_BUS_ERROR_SERVICE_UNKNOWN, RPC_E_DISCONNECTED},
      {SD_BUS_ERROR_NAME_HAS_NO_OWNER, RPC_E_DISCONNECTED},
      {SD_BUS_ERROR_NO_REPLY, RPC_E_DISCONNECTED},
      {SD_BUS_ERROR_DISCONNECTED, RPC_E_DISCONNECTED},
      {SD_BUS_ERROR_UNKNOWN_OBJECT, RPC_E_DISCONNECTED},
      {SD_BUS_ERROR_UNKNOWN_METHOD, RPC_E_SERVERFAULT},
      {SD_BUS_ERROR_UNKNOWN_INTERFACE, RPC_E_SERVERFAULT},
      {SD_BUS_ERROR_INVALID_ARGS, RPC_E_INVALID_DATA},
      {SD_BUS_ERROR_ACCESS_DENIED, E_ACCESSDENIED},
      {SD_BUS_ERROR_TIMEOUT, RPC_E_TIMEOUT},
      {"org.freedesktop.DBus.Error.TimedOut", CO_E_SERVER_EXEC_FAILURE},  // the daemon's activation time-out
  };
  for (const auto& e : kMap) {
    if (std::strcmp(name, e.name) == 0) return e.hr;
  }
  // The prefix is 33 characters long including the last dot, so a name such as
  // org.freedesktop.DBus.Error.Spawn.ExecFailed matches on its first 33. Other unlisted names give
  // E_FAIL.
  if (std::strncmp(name, "org.freedesktop.DBus.Error.Spawn.", 33) == 0) return CO_E_SERVER_EXEC_FAILURE;
  return E_FAIL;
}

// If the error object cannot be created, the thread's current error info is left as it was.
void SetPlainErrorInfo(const std::string& description, const std::string& source, const GUID& guid) {
  ComPtr<ICreateErrorInfo> create;
  if (FAILED(CreateErrorInfo(create.Put()))) return;
  // The setters take non-const strings, so the text needs writable local copies.
  std::u16string d = kel::ToUtf16(description), s = kel::ToUtf16(source);
  create->SetDescription(d.data());
  create->SetSource(s.data());
  create->SetGUID(guid);
  ComPtr<IErrorInfo> info;
  if (SUCCEEDED(create.As(&info))) SetErrorInfo(0, info.get());
}

}  // namespace

// On success only the HRESULT is consumed, leaving the read position at whatever follows it. On an
// error reply the thread's error info is set as a side effect.
HRESULT ReadReplyResult(sd_bus_message* reply) {
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  if (!error) {
    HRESULT hr = E_FAIL;
    if (sd_bus_message_read(reply, "i", &hr) < 0) return RPC_E_INVALID_DATA;
    return hr;
  }
  const std::string text = error->message ? error->message : error->name;
  // Any other error name did not come from NewReply, so the body holds no HRESULT to read and the
  // code is derived from the name.
  if (std::strcmp(error->name, kFailedError) != 0) {
    SetPlainErrorInfo(text, error->name, GUID_NULL);
    return HResultOfBusError(error->name);
  }
  const char* ignored = nullptr;
  HRESULT hr = E_FAIL;
  const void* bytes = nullptr;
  size_t size = 0;
  const char *source = "", *guidText = "";
  // Reading starts again from the top of the body, whose first string is the error text already
  // taken from error->message. It is read only to step past it to the HRESULT.
  if (sd_bus_message_rewind(reply, 1) < 0 || sd_bus_message_read(reply, "s", &ignored) < 0 ||
      sd_bus_message_read(reply, "i", &hr) < 0 || sd_bus_message_read_array(reply, 'y', &bytes, &size) < 0 ||
      sd_bus_message_read(reply, "ss", &source, &guidText) < 0) {
    SetPlainErrorInfo(text, kFailedError, GUID_NULL);
    // A body that breaks off after the HRESULT still yields that code. If it was not reached, or
    // holds a success value, the result is E_FAIL, so a damaged error reply is not reported as
    // success.
    return FAILED(hr) ? hr : E_FAIL;
  }
  // The rebuilt object is preferred, as it may hold more than the three text fields. If there are
  // no bytes or the rebuild fails, control falls through to a plain error object made from the
  // text.
  if (size > 0) {
    ComPtr<IErrorInfo> info;
    if (SUCCEEDED(Rebuild(bytes, size, IID_PPV_ARGS(info.Put())))) {
      SetErrorInfo(0, info.get());
      return hr;
    }
  }
  GUID guid = GUID_NULL;
  kel::GuidFromString(kel::ToUtf16(guidText), &guid);
  SetPlainErrorInfo(text, source, guid);
  return hr;
}

}  // namespace kel::bus
