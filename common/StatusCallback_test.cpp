/*
 * Drives StatusCallback through its interface method and then inspects the result, the thread's
 * error object and the module's lock count. Taking the error object also clears it from the
 * thread, so each test reads it once, after the call under test.
 */
#include "common/StatusCallback.h"

#include <gtest/gtest.h>

#include "common/TestSupport.h"

namespace kel {
namespace {

constexpr GUID kMainClass = MakeGuid("{D642CD7A-47B8-11D4-98EC-00A0C9B2FAC0}");

TEST(StatusCallback, ANullServiceIsRejectedAsAParameter) {
  ComPtr<StatusCallback> callback;
  ASSERT_EQ(com::MakeObject(&callback, kMainClass), S_OK);
  EXPECT_EQ(callback->StatusReport(nullptr, KEL_SERVICE_RUNNING), E_INVALIDARG);
  auto view = test::TakeThreadKelError();
  EXPECT_EQ(view.code, 0xC000100Du);
  ASSERT_EQ(view.entries.size(), 1u);
  // The class id is the one given to MakeObject, which shows that the constructor argument reaches
  // the error entry.
  EXPECT_EQ(view.entries[0].classId, kMainClass);
  EXPECT_EQ(view.entries[0].interfaceId, IID_IKelServiceManagerImpl);
  EXPECT_EQ(view.entries[0].function, u"StatusReport");
  EXPECT_EQ(view.entries[0].description, u"Checking Parameter");
  ASSERT_EQ(view.properties.size(), 1u);
  EXPECT_EQ(view.properties[0], std::make_pair(std::u16string(u"PARAM"), std::u16string(u"pService")));
}

TEST(StatusCallback, AcceptsAnyStatusFromAnyService) {
  ComPtr<StatusCallback> callback;
  ASSERT_EQ(com::MakeObject(&callback, kMainClass), S_OK);
  for (LONG status : {0, KEL_SERVICE_STOPPED, KEL_SERVICE_RUNNING, -1})
    EXPECT_EQ(callback->StatusReport(callback.get(), status), S_OK) << status;
  EXPECT_FALSE(test::TakeThreadError());
}

TEST(StatusCallback, AnswersOnlyItsInterfaceAndLocksTheModuleForItsLife) {
  // The count is compared with its value at the start, so locks held elsewhere in the process do
  // not matter. The inner scope releases the callback before the last check.
  LONG before = com::ThisModule().LockCount();
  {
    ComPtr<IKelServiceManagerImpl> callback;
    ASSERT_EQ(com::CreateObject<StatusCallback>(nullptr, IID_PPV_ARGS(callback.Put()), kMainClass), S_OK);
    EXPECT_EQ(com::ThisModule().LockCount(), before + 1);
    // Asking for IUnknown yields the same address as the interface pointer, as COM identity
    // comparisons need.
    EXPECT_EQ(callback.As<IUnknown>().get(), callback.get());
    EXPECT_FALSE(callback.As<ISupportErrorInfo>());
    EXPECT_FALSE(callback.As<IKelServiceManager>());
  }
  EXPECT_EQ(com::ThisModule().LockCount(), before);
}

// An executable that does look at the reports.
class FailingCallback final : public StatusCallback {
 public:
  FailingCallback() : StatusCallback(kMainClass) {}
  HRESULT OnServiceStatusReport(IUnknown*, LONG) override { return E_ACCESSDENIED; }
};

TEST(StatusCallback, AFailingOverrideIsChainedAndReturned) {
  ComPtr<FailingCallback> callback;
  ASSERT_EQ(com::MakeObject(&callback), S_OK);
  EXPECT_EQ(callback->StatusReport(callback.get(), KEL_SERVICE_RUNNING), E_ACCESSDENIED);
  auto view = test::TakeThreadKelError();
  // The error's code identifies the chained failure, while its result keeps the HRESULT that the
  // override returned.
  EXPECT_EQ(view.code, 0xC0000E01u);
  EXPECT_EQ(view.result, E_ACCESSDENIED);
  // The override sets no error object of its own, so the one entry comes from StatusReport.
  ASSERT_EQ(view.entries.size(), 1u);
  EXPECT_EQ(view.entries[0].description, u"Call OnServiceStatusReport");
}

}  // namespace
}  // namespace kel
