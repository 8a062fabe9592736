/*
 * Exercises the Object base class through one probe class: interface lookup with a single
 * identity, the reference count and module lock, a failing FinalConstruct, and aggregation.
 * Destruction is observed through a global counter that the probe's destructor raises, so a test
 * sets it to 0 before the step it measures. In the aggregation test a small outer object forwards
 * queries to the probe's inner unknown, while the probe's own interfaces delegate back to the
 * outer.
 */
#include "platform/com/Object.h"

#include <gtest/gtest.h>

#include "platform/com/Persist.h"

namespace {

struct IProbe : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{7A1E0001-0000-4000-8000-000000000001}");
  virtual int Value() = 0;
};

int g_destroyed = 0;

class CoProbe final : public kel::com::Object<CoProbe, IProbe, IPersistStream> {
 public:
  // Without this, CreateObject answers any outer unknown with CLASS_E_NOAGGREGATION.
  static constexpr bool kAggregatable = true;
  // construct becomes the result of FinalConstruct, which lets a test make creation fail after the
  // constructor has run.
  explicit CoProbe(int v, HRESULT construct = S_OK) : v_(v), construct_(construct) {}
  ~CoProbe() override { ++g_destroyed; }
  HRESULT FinalConstruct() { return construct_; }

  int Value() override { return v_; }
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* id) override { *id = GUID_NULL; return S_OK; }
  HRESULT STDMETHODCALLTYPE IsDirty() override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE Load(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Save(IStream*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }

 private:
  int v_;
  HRESULT construct_;
};

TEST(ObjectHelper, AnswersListedInterfacesAndTheirBasesWithOneIdentity) {
  kel::com::ComPtr<IProbe> probe;
  ASSERT_EQ(kel::com::CreateObject<CoProbe>(nullptr, IID_PPV_ARGS(probe.Put()), 7), S_OK);
  EXPECT_EQ(probe->Value(), 7);
  // CoProbe does not list IPersist. The search finds it as the BaseInterface of IPersistStream.
  auto persist = probe.As<IPersist>();
  ASSERT_TRUE(persist);
  auto unknownA = probe.As<IUnknown>();
  auto unknownB = persist.As<IUnknown>();
  // The object has one IUnknown base per listed interface, and both queries must return the one
  // under IProbe, the first listed.
  EXPECT_EQ(unknownA.get(), unknownB.get());
  kel::com::ComPtr<IStream> none;
  EXPECT_EQ(probe.As(&none), E_NOINTERFACE);
  EXPECT_FALSE(none);
}

TEST(ObjectHelper, LastReleaseDestroysAndUnlocksTheModule) {
  LONG before = kel::com::ThisModule().LockCount();
  g_destroyed = 0;
  {
    kel::com::ComPtr<CoProbe> probe;
    ASSERT_EQ(kel::com::MakeObject(&probe, 1), S_OK);
    EXPECT_EQ(kel::com::ThisModule().LockCount(), before + 1);
    auto second = probe;
    EXPECT_EQ(probe->RefCount(), 2u);
  }
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(kel::com::ThisModule().LockCount(), before);
}

TEST(ObjectHelper, FailedFinalConstructDestroysTheObject) {
  g_destroyed = 0;
  kel::com::ComPtr<IProbe> probe;
  // CreateObject holds one reference across FinalConstruct, and releasing it on failure runs the
  // destructor once.
  EXPECT_EQ(kel::com::CreateObject<CoProbe>(nullptr, IID_PPV_ARGS(probe.Put()), 1, E_OUTOFMEMORY), E_OUTOFMEMORY);
  EXPECT_FALSE(probe);
  EXPECT_EQ(g_destroyed, 1);
}

TEST(ObjectHelper, AggregatedObjectDelegatesToItsOuter) {
  // A minimal outer that counts the calls it receives and keeps the inner unknown.
  struct Outer final : IUnknown {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
      ++queries;
      if (riid == IID_IUnknown) { *ppv = this; ++refs; return S_OK; }
      // The inner unknown does not delegate, so this forwarding cannot loop back here.
      return inner->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    IUnknown* inner = nullptr;
    int queries = 0;
    ULONG refs = 1;
  } outer;

  kel::com::ComPtr<IProbe> wrong;
  // CoProbe allows aggregation, but creation under an outer must ask for IUnknown, and this call
  // asks for IProbe.
  EXPECT_EQ(kel::com::CreateObject<CoProbe>(&outer, IID_PPV_ARGS(wrong.Put()), 1), CLASS_E_NOAGGREGATION);

  ASSERT_EQ(kel::com::CreateObject<CoProbe>(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner), 3), S_OK);
  IProbe* probe = nullptr;
  ASSERT_EQ(outer.QueryInterface(__uuidof(IProbe), reinterpret_cast<void**>(&probe)), S_OK);
  ULONG refsBefore = outer.refs;
  IUnknown* identity = nullptr;
  ASSERT_EQ(probe->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, &outer);  // the inner object's interfaces report the outer's identity
  EXPECT_EQ(outer.refs, refsBefore + 1);
  identity->Release();
  probe->Release();  // goes to the outer
  g_destroyed = 0;
  // The inner unknown counts on the probe itself, so giving up its one reference destroys the
  // probe although outer.refs is still 1.
  outer.inner->Release();
  EXPECT_EQ(g_destroyed, 1);
}

}  // namespace
