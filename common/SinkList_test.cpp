/*
 * Exercises the slot numbering and growth of SinkList with sinks that do nothing, since the list
 * stores them and never calls them. The expectations cover both the cookies handed out and the
 * slot count, which includes empty slots.
 */
#include "common/SinkList.h"

#include <gtest/gtest.h>

#include "platform/com/Object.h"

namespace {

class Sink final : public kel::com::Object<Sink, IDispatch> {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
};

kel::ComPtr<IDispatch> NewSink() {
  kel::ComPtr<IDispatch> s;
  EXPECT_EQ(kel::com::CreateObject<Sink>(nullptr, IID_PPV_ARGS(s.Put())), S_OK);
  return s;
}

TEST(SinkList, GrowsFromOneSlotToFourThenDoubles) {
  kel::loupe::SinkList list;
  std::vector<std::size_t> slots;
  for (DWORD expected = 1; expected <= 5; ++expected) {
    EXPECT_EQ(list.Add(NewSink()), expected);
    slots.push_back(list.SlotCount());
  }
  // The second sink jumps the count to 4, the third and fourth fill empty slots, and the fifth
  // doubles it to 8.
  EXPECT_EQ(slots, (std::vector<std::size_t>{1, 4, 4, 4, 8}));
}

TEST(SinkList, ReusesTheFirstEmptySlotAndEmptiesALoneSlotList) {
  kel::loupe::SinkList list;
  list.Add(NewSink());
  list.Add(NewSink());
  list.Add(NewSink());
  EXPECT_TRUE(list.Remove(2));
  EXPECT_FALSE(list.Remove(2));
  EXPECT_FALSE(list.Remove(0));
  EXPECT_FALSE(list.Remove(99));
  // Slots 2 and 4 are both empty here, so cookie 2 shows that the lowest one is taken.
  EXPECT_EQ(list.Add(NewSink()), 2u);

  kel::loupe::SinkList single;
  single.Add(NewSink());
  EXPECT_TRUE(single.Remove(1));
  EXPECT_EQ(single.SlotCount(), 0u);
}

}  // namespace
