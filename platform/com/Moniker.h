/*
 * Declares the interfaces and entry points that turn a display name into a live object.
 * MkParseDisplayName hands a name to the IParseDisplayName of the class registered for its scheme
 * and gets back an IMoniker, whose BindToObject then yields the requested interface. An IBindCtx
 * travels through both steps and carries the bind options, bound objects and named parameters they
 * share. CoGetObject runs the whole path with a context of its own, while BindMoniker starts from
 * a moniker the caller already holds.
 */
#pragma once
// Display-name binding: a bind context, monikers and the parser a class object offers for its scheme.
#include "platform/com/Persist.h"

struct IMoniker;
struct IEnumMoniker;
struct IEnumString;
struct IRunningObjectTable;
struct IStorage;

// The caller sets cbStruct to sizeof(BIND_OPTS) before a get as well as a set, because it tells
// the context how large the caller's structure is.
struct BIND_OPTS {
  DWORD cbStruct;
  DWORD grfFlags;
  DWORD grfMode;
  DWORD dwTickCountDeadline;
};

// The order of the virtual methods is the vtable layout, so adding, removing or moving one changes
// the slots that callers and implementers are compiled against.
struct IBindCtx : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{0000000E-0000-0000-C000-000000000046}");
  virtual HRESULT STDMETHODCALLTYPE RegisterObjectBound(IUnknown* punk) = 0;
  virtual HRESULT STDMETHODCALLTYPE RevokeObjectBound(IUnknown* punk) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReleaseBoundObjects() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBindOptions(BIND_OPTS* pbindopts) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBindOptions(BIND_OPTS* pbindopts) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRunningObjectTable(IRunningObjectTable** pprot) = 0;
  virtual HRESULT STDMETHODCALLTYPE RegisterObjectParam(LPOLESTR pszKey, IUnknown* punk) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetObjectParam(LPOLESTR pszKey, IUnknown** ppunk) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumObjectParam(IEnumString** ppenum) = 0;
  virtual HRESULT STDMETHODCALLTYPE RevokeObjectParam(LPOLESTR pszKey) = 0;
};

// BaseInterface names the parent so that the QueryInterface search in Object.h can climb the
// chain: an object that lists only IMoniker also answers for IPersistStream and IPersist.
struct IMoniker : IPersistStream {
  using BaseInterface = IPersistStream;
  KEL_INTERFACE_ID("{0000000F-0000-0000-C000-000000000046}");
  virtual HRESULT STDMETHODCALLTYPE BindToObject(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riidResult,
                                                 void** ppvResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE BindToStorage(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riid, void** ppvObj) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reduce(IBindCtx* pbc, DWORD dwReduceHowFar, IMoniker** ppmkToLeft,
                                           IMoniker** ppmkReduced) = 0;
  virtual HRESULT STDMETHODCALLTYPE ComposeWith(IMoniker* pmkRight, BOOL fOnlyIfNotGeneric, IMoniker** ppmkComposite) = 0;
  virtual HRESULT STDMETHODCALLTYPE Enum(BOOL fForward, IEnumMoniker** ppenumMoniker) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsEqual(IMoniker* pmkOtherMoniker) = 0;
  virtual HRESULT STDMETHODCALLTYPE Hash(DWORD* pdwHash) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsRunning(IBindCtx* pbc, IMoniker* pmkToLeft, IMoniker* pmkNewlyRunning) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTimeOfLastChange(IBindCtx* pbc, IMoniker* pmkToLeft, FILETIME* pFileTime) = 0;
  virtual HRESULT STDMETHODCALLTYPE Inverse(IMoniker** ppmk) = 0;
  virtual HRESULT STDMETHODCALLTYPE CommonPrefixWith(IMoniker* pmkOther, IMoniker** ppmkPrefix) = 0;
  virtual HRESULT STDMETHODCALLTYPE RelativePathTo(IMoniker* pmkOther, IMoniker** ppmkRelPath) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDisplayName(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR* ppszDisplayName) = 0;
  virtual HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR pszDisplayName,
                                                     ULONG* pchEaten, IMoniker** ppmkOut) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsSystemMoniker(DWORD* pdwMksys) = 0;
};
inline constexpr IID IID_IMoniker = IMoniker::kIID;

struct IParseDisplayName : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{0000011A-0000-0000-C000-000000000046}");
  // The parser reports in pchEaten how many characters it consumed. MkParseDisplayName passes that
  // count on even when the parse fails.
  virtual HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx* pbc, LPOLESTR pszDisplayName, ULONG* pchEaten,
                                                     IMoniker** ppmkOut) = 0;
};
inline constexpr IID IID_IParseDisplayName = IParseDisplayName::kIID;

// The reduce codes sit above the low 16 bits, so 3 << 16 is 0x30000, and a plain 0 means
// MKRREDUCE_ALL.
inline constexpr DWORD MKRREDUCE_ONE = 3 << 16;
inline constexpr DWORD MKRREDUCE_TOUSER = 2 << 16;
inline constexpr DWORD MKRREDUCE_THROUGHUSER = 1 << 16;
inline constexpr DWORD MKRREDUCE_ALL = 0;
inline constexpr DWORD MKSYS_NONE = 0;

HRESULT CreateBindCtx(DWORD reserved, IBindCtx** ppbc);
// The scheme before the first ':' is a ProgID; its class object's IParseDisplayName parses the whole name.
// MK_E_SYNTAX when nothing is registered for the scheme.
HRESULT MkParseDisplayName(IBindCtx* pbc, LPCOLESTR szUserName, ULONG* pchEaten, IMoniker** ppmk);
// grfOpt must be 0 and pmk non-null, otherwise the result is E_INVALIDARG. The bind runs in a
// fresh context with default options.
HRESULT BindMoniker(IMoniker* pmk, DWORD grfOpt, REFIID iidResult, void** ppvResult);
// Parses a display name and binds it in one step, with a bind context of its own (bind options are taken
// as given, or the defaults when null).
HRESULT CoGetObject(LPCWSTR pszName, BIND_OPTS* pBindOptions, REFIID riid, void** ppv);
