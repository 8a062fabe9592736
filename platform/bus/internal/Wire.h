#pragma once
// Inside the bus layer: how values travel in bus messages.
//
//   VT_I2 n   VT_BOOL b   VT_I4 i   VT_R8 d   VT_DATE d   VT_BSTR s (UTF-8; a null BSTR travels as "")
//   VT_DISPATCH, VT_UNKNOWN (sosay): an object reference, see below
//   VT_VARIANT (qv): the VARIANT's type, then its value with the signature above (VT_EMPTY: y 0; VT_ERROR: i)
//
// An object reference is (bus name, object path, interface id, bytes): null is ("", "/", "", []); an object
// passed by reference is exported by the sending connection, (its unique name, its path, the interface);
// an object passed by value (it answers IPersistStream and its class is registered in process: log items,
// error objects) is ("", "/", interface, the class id and the object's own persisted data) and is rebuilt
// on the receiving side.
//
// Replies: a method return starts with the HRESULT (i) and carries the out values after it; a failure is a
// bus error named org.kel.Error.Failed whose body is the message (s), the HRESULT (i), the error object by
// value (ay, may be empty), its source (s) and its interface id (s).
#include <string>

#include "platform/bus/internal/Connection.h"
#include "platform/bus/internal/WireOut.h"
#include "platform/com/Dispatch.h"
#include "platform/com/TypeDescription.h"

namespace kel::bus {

inline constexpr char kFailedError[] = "org.kel.Error.Failed";

// The other end of a message being written or read: objects exported into it are counted for peer.
struct WireContext {
  Connection& connection;
  std::string peer;
};

// The bus signature of a described type (its base type, without VT_BYREF).
const char* SignatureOf(VARTYPE vt);

// Values of a base type held at p: SHORT (I2), VARIANT_BOOL (BOOL), LONG (I4), double (R8, DATE), BSTR,
// IUnknown* (DISPATCH, UNKNOWN; iid says which interface), VARIANT (VARIANT).
int AppendValue(WireOut& out, VARTYPE vt, const void* p, const IID& iid, WireContext& ctx);
// Reads into zeroed storage at p; the caller owns what it gets (FreeValue).
int ReadValue(sd_bus_message* m, VARTYPE vt, void* p, const IID& iid, WireContext& ctx);
void FreeValue(VARTYPE vt, void* p);

int AppendVariant(WireOut& out, const VARIANT& v, WireContext& ctx);
int ReadVariant(sd_bus_message* m, VARIANT* v, WireContext& ctx);
int AppendObject(WireOut& out, IUnknown* object, const IID& iid, WireContext& ctx);
// The same straight into a message.
inline int AppendValue(sd_bus_message* m, VARTYPE vt, const void* p, const IID& iid, WireContext& ctx) {
  MessageOut out(m);
  return AppendValue(out, vt, p, iid, ctx);
}
inline int AppendVariant(sd_bus_message* m, const VARIANT& v, WireContext& ctx) {
  MessageOut out(m);
  return AppendVariant(out, v, ctx);
}
inline int AppendObject(sd_bus_message* m, IUnknown* object, const IID& iid, WireContext& ctx) {
  MessageOut out(m);
  return AppendObject(out, object, iid, ctx);
}
int ReadObject(sd_bus_message* m, const IID& iid, void** out, WireContext& ctx);
// Drops this thread's last object sent by value, whose bytes the next copies of it reuse while it is
// unchanged (an item delivered to many clients is persisted once); the idle hook calls it.
void ForgetPersisted();

// A reply for call: the method return with hr first, or (FAILED(hr)) the failure carrying this thread's
// error object.
HRESULT NewReply(sd_bus_message* call, HRESULT hr, Message* reply);
// Reads a method return's HRESULT, or turns an error reply into its HRESULT, setting the far side's error
// object (or one made from the bus error's text) as this thread's error info.
HRESULT ReadReplyResult(sd_bus_message* reply);

// An HRESULT from a negative errno of sd-bus.
HRESULT FromErrno(int r);
// The same for a failure to write a call's arguments, where EINVAL is the caller's: a value the kit does not pass.
inline HRESULT FromArgumentErrno(int r) { return r == -EINVAL ? E_INVALIDARG : FromErrno(r); }

}  // namespace kel::bus
