/*
 * Checks display-name parsing and binding from end to end with a test scheme, and the bookkeeping
 * of a bind context by itself. The fixture writes two ProgIDs through a registrar script and
 * registers a class object for each, one that parses names and one that does not. A name then goes
 * from MkParseDisplayName through the ProgID to CoSchemeParser, which returns a CoNameMoniker that
 * keeps the text. BindMoniker asks that moniker for an interface and gets the same object back.
 * The bind context test reads a probe's reference count to see what the context holds.
 */
#include <gtest/gtest.h>

#include "platform/com/Activation.h"
#include "platform/com/Moniker.h"
#include "platform/com/Object.h"
#include "platform/com/Registrar.h"
#include "platform/com/TaskMem.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/Text.h"

namespace {

using kel::ComPtr;

constexpr CLSID CLSID_TestScheme = kel::MakeGuid("{7A1E0B01-5E61-4B1D-9C2A-00000000B001}");
constexpr CLSID CLSID_NoParser = kel::MakeGuid("{7A1E0B02-5E61-4B1D-9C2A-00000000B002}");

// A moniker that remembers the name it was parsed from and binds to itself.
class CoNameMoniker final : public kel::com::Object<CoNameMoniker, IMoniker> {
 public:
  explicit CoNameMoniker(std::u16string name) : name_(std::move(name)) {}

  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* id) override {
    *id = CLSID_TestScheme;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsDirty() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Load(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Save(IStream*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BindToObject(IBindCtx* pbc, IMoniker*, REFIID riid, void** ppv) override {
    // Refusing a missing context means that a successful bind also shows that BindMoniker supplied
    // one.
    if (!pbc) return E_INVALIDARG;
    // Binding is a QueryInterface on the moniker itself, so the bound pointer equals the moniker
    // and the caller gets a reference of its own.
    return QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE BindToStorage(IBindCtx*, IMoniker*, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ComposeWith(IMoniker*, BOOL, IMoniker**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Enum(BOOL, IEnumMoniker**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsEqual(IMoniker*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Hash(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Inverse(IMoniker**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CommonPrefixWith(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RelativePathTo(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
  // The buffer has one extra OLECHAR for the terminator: a name of 24 characters takes 25 * 2 = 50
  // bytes. The caller frees it with CoTaskMemFree, as NameOf does.
  HRESULT STDMETHODCALLTYPE GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* name) override {
    *name = static_cast<LPOLESTR>(CoTaskMemAlloc((name_.size() + 1) * sizeof(OLECHAR)));
    std::copy(name_.begin(), name_.end(), *name);
    (*name)[name_.size()] = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG*, IMoniker**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE IsSystemMoniker(DWORD* kind) override {
    *kind = MKSYS_NONE;
    // S_FALSE goes with MKSYS_NONE and says that this is not one of the system's own moniker
    // classes.
    return S_FALSE;
  }

 private:
  std::u16string name_;
};

// The class object of the test scheme: parses any name, except those asking it to fail.
class CoSchemeParser final : public kel::com::Object<CoSchemeParser, IParseDisplayName> {
 public:
  HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx* pbc, LPOLESTR name, ULONG* eaten, IMoniker** out) override {
    *out = nullptr;
    std::u16string text(name);
    *eaten = static_cast<ULONG>(text.size());
    if (!pbc) return E_INVALIDARG;
    // This path reports 3 characters eaten, which is neither 0 nor the full length, so a test can
    // tell that the parser's own count came through.
    if (text.find(u"fail") != std::u16string::npos) {
      *eaten = 3;
      return E_ACCESSDENIED;
    }
    return kel::com::CreateObject<CoNameMoniker>(nullptr, IID_PPV_ARGS(out), text);
  }
};

// Listing IPersist but not IParseDisplayName makes the As<IParseDisplayName>() in
// MkParseDisplayName come back empty, which ends in MK_E_SYNTAX.
class CoNotAParser final : public kel::com::Object<CoNotAParser, IPersist> {
 public:
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* id) override {
    *id = CLSID_NoParser;
    return S_OK;
  }
};

class DisplayNames : public ::testing::Test {
 protected:
  void SetUp() override {
    // The class ids in the script must match the constants above. Otherwise the ProgID lookup
    // would lead to a class id for which no class object is registered here.
    ASSERT_EQ(
        kel::com::RunRegistrarScript(u"HKCR { KelTestScheme { CLSID = s '{7A1E0B01-5E61-4B1D-9C2A-00000000B001}' } "
                                     u"KelNoParser { CLSID = s '{7A1E0B02-5E61-4B1D-9C2A-00000000B002}' } }",
                                     kel::com::RegistrarMode::Register, {}),
        S_OK);
    ComPtr<IParseDisplayName> parser;
    ASSERT_EQ(kel::com::CreateObject<CoSchemeParser>(nullptr, IID_PPV_ARGS(parser.Put())), S_OK);
    // The parser is registered directly as the class object, with no factory, because
    // MkParseDisplayName asks the class object itself for IParseDisplayName. TearDown needs the
    // cookie stored in parser_ to revoke it.
    ASSERT_EQ(CoRegisterClassObject(CLSID_TestScheme, parser.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &parser_),
              S_OK);
    ComPtr<IPersist> other;
    ASSERT_EQ(kel::com::CreateObject<CoNotAParser>(nullptr, IID_PPV_ARGS(other.Put())), S_OK);
    ASSERT_EQ(CoRegisterClassObject(CLSID_NoParser, other.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &other_),
              S_OK);
    ASSERT_EQ(CreateBindCtx(0, context_.Put()), S_OK);
  }
  void TearDown() override {
    CoRevokeClassObject(parser_);
    CoRevokeClassObject(other_);
  }

  // Copies the text into a string and frees the buffer that GetDisplayName allocated, so callers
  // have nothing to clean up.
  static std::u16string NameOf(IMoniker* moniker) {
    LPOLESTR name = nullptr;
    EXPECT_EQ(moniker->GetDisplayName(nullptr, nullptr, &name), S_OK);
    std::u16string text(name);
    CoTaskMemFree(name);
    return text;
  }

  // Declared first, so it is constructed before the other members and destroyed after context_ has
  // let go of its object.
  kel::testing::PrivateWorld world_;
  DWORD parser_ = 0, other_ = 0;
  ComPtr<IBindCtx> context_;
};

TEST_F(DisplayNames, TheSchemesClassParsesTheWholeName) {
  // The second name writes the scheme in lower case, so it passes only if the ProgID lookup
  // ignores case. Its later colon in "D:" also shows that the split happens at the first one.
  for (const char16_t* name : {u"KelTestScheme://host/App", u"keltestscheme:App,0,D:\\logs"}) {
    SCOPED_TRACE(kel::ToUtf8(name));
    ULONG eaten = 0;
    ComPtr<IMoniker> moniker;
    ASSERT_EQ(MkParseDisplayName(context_.get(), name, &eaten, moniker.Put()), S_OK);
    EXPECT_EQ(eaten, kel::WideLength(name));
    EXPECT_EQ(NameOf(moniker.get()), name);

    ComPtr<IMoniker> bound;
    ASSERT_EQ(BindMoniker(moniker.get(), 0, IID_PPV_ARGS(bound.Put())), S_OK);
    EXPECT_EQ(bound, moniker);
  }
}

TEST_F(DisplayNames, NamesWithoutARegisteredSchemeAreSyntaxErrors) {
  // The names stop at different steps: no colon, an empty scheme, a scheme without a ProgID, and a
  // class without a parser. The last one has a colon, but the text before it is a class id path
  // and not a registered ProgID.
  for (const char16_t* name : {u"NoColonHere", u":NoScheme", u"Unregistered://host/App", u"KelNoParser:x",
                               u"CLSID\\{7A1E0B01-5E61-4B1D-9C2A-00000000B001}:x"}) {
    SCOPED_TRACE(kel::ToUtf8(name));
    // Starts at 99 so that the 0 expected below proves that the function wrote it.
    ULONG eaten = 99;
    ComPtr<IMoniker> moniker;
    EXPECT_EQ(MkParseDisplayName(context_.get(), name, &eaten, moniker.Put()), MK_E_SYNTAX);
    EXPECT_EQ(eaten, 0u);
    EXPECT_EQ(moniker, nullptr);
  }
}

TEST_F(DisplayNames, ParserFailuresComeBackUnchanged) {
  ULONG eaten = 0;
  ComPtr<IMoniker> moniker;
  EXPECT_EQ(MkParseDisplayName(context_.get(), u"KelTestScheme:please fail", &eaten, moniker.Put()), E_ACCESSDENIED);
  EXPECT_EQ(eaten, 3u);
  EXPECT_EQ(moniker, nullptr);
  // MkParseDisplayName refuses the null context itself, before it looks for a parser.
  EXPECT_EQ(MkParseDisplayName(nullptr, u"KelTestScheme:x", &eaten, moniker.Put()), E_INVALIDARG);
  EXPECT_EQ(MkParseDisplayName(context_.get(), u"KelTestScheme:x", &eaten, nullptr), E_POINTER);
}

// Counts its references so the test can see what the bind context holds.
class CoProbe final : public kel::com::Object<CoProbe, IPersist> {
 public:
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* id) override {
    *id = GUID_NULL;
    return S_OK;
  }
};

TEST(BindContext, HoldsBoundObjectsAndParametersUntilReleased) {
  ComPtr<IBindCtx> context;
  ASSERT_EQ(CreateBindCtx(0, context.Put()), S_OK);
  ComPtr<CoProbe> probe;
  ASSERT_EQ(kel::com::MakeObject(&probe), S_OK);
  // CoProbe lists a single interface, so this pointer is also the object's identity and can be
  // compared with what GetObjectParam returns.
  IUnknown* unknown = static_cast<IPersist*>(probe.get());

  ASSERT_EQ(context->RegisterObjectBound(unknown), S_OK);
  // One reference belongs to probe and one to the context.
  EXPECT_EQ(probe->RefCount(), 2u);
  EXPECT_EQ(context->RevokeObjectBound(unknown), S_OK);
  // The first revoke removed the only registration, so the second finds nothing to remove.
  EXPECT_EQ(context->RevokeObjectBound(unknown), MK_E_NOTBOUND);
  ASSERT_EQ(context->RegisterObjectBound(unknown), S_OK);
  EXPECT_EQ(context->ReleaseBoundObjects(), S_OK);
  EXPECT_EQ(probe->RefCount(), 1u);

  std::u16string key = u"Kel.Param";
  // This parameter stays registered until the context goes away, since only the missing key is
  // revoked below. The final count of 1 therefore covers parameters as well as bound objects.
  ASSERT_EQ(context->RegisterObjectParam(key.data(), unknown), S_OK);
  ComPtr<IUnknown> back;
  ASSERT_EQ(context->GetObjectParam(key.data(), back.Put()), S_OK);
  EXPECT_EQ(back.get(), unknown);
  // Gives back the reference that GetObjectParam handed out, so it cannot show up in the final
  // count.
  back = nullptr;
  std::u16string missing = u"Missing";
  EXPECT_EQ(context->GetObjectParam(missing.data(), back.Put()), E_FAIL);
  EXPECT_EQ(context->RevokeObjectParam(missing.data()), S_FALSE);

  // The fields after cbStruct start at 0, so a grfMode of 2 after the call must have come from the
  // context.
  BIND_OPTS options{sizeof(BIND_OPTS), 0, 0, 0};
  ASSERT_EQ(context->GetBindOptions(&options), S_OK);
  EXPECT_EQ(options.grfMode, 2u);  // STGM_READWRITE
  options.dwTickCountDeadline = 5000;
  ASSERT_EQ(context->SetBindOptions(&options), S_OK);
  // A second, zeroed structure shows that the deadline was stored in the context and not just left
  // over in options.
  BIND_OPTS again{sizeof(BIND_OPTS), 0, 0, 0};
  ASSERT_EQ(context->GetBindOptions(&again), S_OK);
  EXPECT_EQ(again.dwTickCountDeadline, 5000u);

  ASSERT_EQ(context->RegisterObjectBound(unknown), S_OK);
  context = nullptr;  // releases what it held
  EXPECT_EQ(probe->RefCount(), 1u);
}

}  // namespace
