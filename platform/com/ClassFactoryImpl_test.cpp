/*
 * Checks how many objects the two class factories make and how many module locks those objects
 * account for. A small COM class counts its constructions and destructions in globals and can be
 * told to fail; the fixture resets these and measures locks against the count at the start of the
 * test. The tests then create, release and drop references in a fixed order, checking the lock
 * balance after the steps that could change it.
 */
#include "platform/com/ClassFactoryImpl.h"

#include <gtest/gtest.h>

namespace {

using kel::ComPtr;
using kel::com::ThisModule;

struct IThing : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{7A1E0005-0000-4000-8000-000000000005}");
  virtual int Id() = 0;
};

// Shared by the tests in this binary, hence the reset in SetUp. A nonzero g_constructed left by an
// earlier test would break the exact counts below.
int g_constructed = 0;
int g_destroyed = 0;
HRESULT g_construct = S_OK;

class CoThing : public kel::com::Object<CoThing, IThing> {
 public:
  // The id is the running construction number, so different ids prove different objects: the first
  // after SetUp gets 1, the second 2.
  CoThing() : id_(++g_constructed) {}
  ~CoThing() override { ++g_destroyed; }
  // Lets a test make creation fail after the constructor has already run.
  HRESULT FinalConstruct() { return g_construct; }
  int Id() override { return id_; }

 private:
  int id_;
};

class ClassFactories : public ::testing::Test {
 protected:
  void SetUp() override {
    g_constructed = g_destroyed = 0;
    g_construct = S_OK;
    // Locks held before the test are subtracted, so the expectations hold whatever the starting
    // count: from 3 to 5 reads as 2.
    baseline_ = ThisModule().LockCount();
  }
  LONG Locks() const { return ThisModule().LockCount() - baseline_; }
  LONG baseline_ = 0;
};

TEST_F(ClassFactories, OrdinaryFactoryMakesANewObjectEachTime) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(kel::com::CreateObject<kel::com::ClassFactory<CoThing>>(nullptr, IID_PPV_ARGS(factory.Put())), S_OK);
  EXPECT_EQ(Locks(), 0);  // a class object does not keep its module
  ComPtr<IThing> a, b;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(a.Put())), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(b.Put())), S_OK);
  EXPECT_NE(a->Id(), b->Id());
  EXPECT_EQ(Locks(), 2);  // each living object does
  ComPtr<IUnknown> aggregated;
  // ClassFactory passes the outer object on to CreateObject, which refuses it for CoThing.
  EXPECT_EQ(factory->CreateInstance(a.get(), IID_PPV_ARGS(aggregated.Put())), CLASS_E_NOAGGREGATION);
  a = nullptr;
  b = nullptr;
  EXPECT_EQ(Locks(), 0);

  // LockServer counts on the module without any object being alive.
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(Locks(), 1);
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(Locks(), 0);
  factory = nullptr;
  EXPECT_EQ(Locks(), 0);
}

TEST_F(ClassFactories, SingletonHandsOutOneObjectAndLocksWhileClientsHoldIt) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(kel::com::CreateObject<kel::com::SingletonClassFactory<CoThing>>(nullptr, IID_PPV_ARGS(factory.Put())),
            S_OK);
  EXPECT_EQ(g_constructed, 0);  // made on the first request
  ComPtr<IThing> a, b;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(a.Put())), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(b.Put())), S_OK);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(g_constructed, 1);
  EXPECT_EQ(Locks(), 1);  // one lock however many references
  a = nullptr;
  EXPECT_EQ(Locks(), 1);
  // The count falls from 2 to 1, the factory's own reference, and that step gives the lock back.
  b = nullptr;
  EXPECT_EQ(Locks(), 0);  // only the factory holds it: the server may go idle
  EXPECT_EQ(g_destroyed, 0);

  // The same object leaves the factory again: its count goes from 1 to 2, which takes the lock
  // anew.
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(a.Put())), S_OK);
  EXPECT_EQ(Locks(), 1);
  ComPtr<IUnknown> aggregated;
  EXPECT_EQ(factory->CreateInstance(a.get(), IID_IUnknown, aggregated.PutVoid()), CLASS_E_NOAGGREGATION);
  factory = nullptr;  // the factory goes first: the client's reference still counts once
  EXPECT_EQ(g_destroyed, 0);
  EXPECT_EQ(Locks(), 1);
  // Disarming has swapped the client lock for the object's ordinary lifetime lock, so this last
  // release destroys the object and brings the count to 0.
  a = nullptr;
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(Locks(), 0);
}

TEST_F(ClassFactories, SingletonKeepsAFailedCreation) {
  g_construct = E_ACCESSDENIED;
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(kel::com::CreateObject<kel::com::SingletonClassFactory<CoThing>>(nullptr, IID_PPV_ARGS(factory.Put())),
            S_OK);
  ComPtr<IThing> a;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(a.Put())), E_ACCESSDENIED);
  // Creation could succeed now, but the factory returns the stored result without trying, which is
  // why g_constructed stays at 1.
  g_construct = S_OK;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(a.Put())), E_ACCESSDENIED);
  EXPECT_EQ(g_constructed, 1);
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(Locks(), 0);
}

}  // namespace
