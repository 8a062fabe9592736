/*
 * Exercises the per-thread error object end to end: filling one through ICreateErrorInfo, reading
 * it through IErrorInfo, and passing it through SetErrorInfo and GetErrorInfo. The tests running
 * on one thread share that thread's slot, so those that fill it also empty it before they finish.
 * Two tests start a short-lived thread, to show that slots are separate and that an ending thread
 * gives up its reference.
 */
#include "platform/com/ErrorInfo.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/com/ComPtr.h"

namespace {

using kel::ComPtr;

// Fills an object through its creation interface, then returns it through the reading one; both
// belong to the same object, so the reference in create can go.
ComPtr<IErrorInfo> MakeError(const char16_t* description) {
  ComPtr<ICreateErrorInfo> create;
  EXPECT_EQ(CreateErrorInfo(create.Put()), S_OK);
  // LPOLESTR is not const, hence the cast; the setter only copies the text, so passing a literal
  // is fine.
  create->SetDescription(const_cast<LPOLESTR>(description));
  create->SetSource(const_cast<LPOLESTR>(u"Test.Source"));
  create->SetGUID(IID_IErrorInfo);
  return create.As<IErrorInfo>();
}

TEST(ErrorInfo, PlainObjectReturnsWhatWasSet) {
  ComPtr<IErrorInfo> error = MakeError(u"Open pipe");
  ASSERT_TRUE(error);
  kel::Bstr text;
  ASSERT_EQ(error->GetDescription(text.Put()), S_OK);
  EXPECT_EQ(text.View(), u"Open pipe");
  ASSERT_EQ(error->GetSource(text.Put()), S_OK);
  EXPECT_EQ(text.View(), u"Test.Source");
  // The help file was never set: an unset text comes back as S_OK with an empty string, not as an
  // error.
  ASSERT_EQ(error->GetHelpFile(text.Put()), S_OK);
  EXPECT_EQ(text.View(), u"");
  GUID g{};
  ASSERT_EQ(error->GetGUID(&g), S_OK);
  EXPECT_EQ(g, IID_IErrorInfo);
  // Starts at 1 so that the 0 below must have been written by the call.
  DWORD context = 1;
  ASSERT_EQ(error->GetHelpContext(&context), S_OK);
  EXPECT_EQ(context, 0u);
  EXPECT_EQ(error->GetDescription(nullptr), E_INVALIDARG);
}

TEST(ErrorInfo, GetHandsOutTheThreadsObjectOnce) {
  ComPtr<IErrorInfo> error = MakeError(u"first");
  // The slot takes its own reference, so error stays valid whatever happens to the slot.
  ASSERT_EQ(SetErrorInfo(0, error.get()), S_OK);
  ComPtr<IErrorInfo> got;
  ASSERT_EQ(GetErrorInfo(0, got.Put()), S_OK);
  EXPECT_EQ(got.get(), error.get());
  EXPECT_EQ(GetErrorInfo(0, got.Put()), S_FALSE);
  EXPECT_FALSE(got);

  ASSERT_EQ(SetErrorInfo(0, error.get()), S_OK);
  ASSERT_EQ(SetErrorInfo(0, nullptr), S_OK);  // clears
  EXPECT_EQ(GetErrorInfo(0, got.Put()), S_FALSE);
}

TEST(ErrorInfo, IsPerThread) {
  ComPtr<IErrorInfo> mine = MakeError(u"mine");
  ASSERT_EQ(SetErrorInfo(0, mine.get()), S_OK);
  // E_FAIL is a value GetErrorInfo does not return, so S_FALSE below proves that the other thread
  // made the call.
  HRESULT seenElsewhere = E_FAIL;
  std::thread([&] {
    ComPtr<IErrorInfo> got;
    seenElsewhere = GetErrorInfo(0, got.Put());
  }).join();
  EXPECT_EQ(seenElsewhere, S_FALSE);
  // The other thread's call must not have consumed this thread's object.
  ComPtr<IErrorInfo> got;
  ASSERT_EQ(GetErrorInfo(0, got.Put()), S_OK);
  EXPECT_EQ(got.get(), mine.get());
}

// Compares reference counts, read from what Release returns after a matching AddRef, before and
// after a thread that leaves the object in its slot.
TEST(ErrorInfo, ObjectLeftOnAThreadIsReleasedWhenItEnds) {
  ComPtr<ICreateErrorInfo> create;
  ASSERT_EQ(CreateErrorInfo(create.Put()), S_OK);
  ComPtr<IErrorInfo> error = create.As<IErrorInfo>();
  create = nullptr;
  error->AddRef();
  ULONG before = error->Release();  // our count alone
  // Thread-local destructors have run by the time join returns, so the count can be read right
  // away.
  std::thread([&] { SetErrorInfo(0, error.get()); }).join();
  error->AddRef();
  EXPECT_EQ(error->Release(), before);  // the ended thread's reference is gone
}

}  // namespace
