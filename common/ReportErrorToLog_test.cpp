/*
 * Checks that an error raised inside KelLoggingMethod goes to the error log instead of staying on
 * the thread, and that the caller still gets a result. Tests that expect a record create a
 * FakeErrorLog before running the method and read its records afterwards. The returned HRESULT and
 * the thread's error object are checked separately from the log.
 */
#include "common/ReportErrorToLog.h"

#include <gtest/gtest.h>

#include "platform/com/Apartment.h"
#include "common/FakeErrorLog.h"
#include "common/KelMethod.h"
#include "common/KelRaise.h"
#include "platform/testing/PrivateWorld.h"

namespace kel {
namespace {

constexpr GUID kClass = MakeGuid("{DABD6005-1998-11D1-B9E5-00805FCD9693}");

// The member world_ is built before SetUp and destroyed after TearDown, so COM is initialised and
// uninitialised within its lifetime.
class LoggingForm : public ::testing::Test {
 protected:
  void SetUp() override { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  void TearDown() override { CoUninitialize(); }
  testing::PrivateWorld world_;
};

TEST_F(LoggingForm, ARaisedErrorGoesToTheLogAndLeavesNoErrorObject) {
  test::FakeErrorLog log;
  KelErrorContext ctx(kClass, u"RunPipeThread");
  HRESULT hr = KelLoggingMethod(ctx, [&]() -> HRESULT {
    KelThrowError(ctx, E_HANDLE, code::kCreateSemaphoreFailed, u"Create Semaphore");
  });
  EXPECT_EQ(hr, E_FAIL);  // the result the method held
  EXPECT_FALSE(test::TakeThreadError());
  ASSERT_EQ(log.Records().size(), 1u);
  const test::ErrorView& record = log.Records()[0];
  // The record keeps the raised E_HANDLE, although the caller received E_FAIL.
  EXPECT_EQ(record.result, E_HANDLE);
  EXPECT_EQ(record.code, 0xC000100Fu);
  ASSERT_EQ(record.entries.size(), 1u);
  EXPECT_EQ(record.entries[0].function, u"RunPipeThread");
  EXPECT_EQ(record.entries[0].description, u"Create Semaphore");
}

TEST_F(LoggingForm, KeepsAResultTheBodySetBeforeItRaised) {
  test::FakeErrorLog log;
  KelErrorContext ctx(kClass, u"RunEventThread");
  // This body takes the result by reference, so a value assigned before the throw survives it.
  HRESULT hr = KelLoggingMethod(ctx, [&](HRESULT& result) {
    result = S_FALSE;
    KelThrowPointer(ctx, u"pItem");
  });
  EXPECT_EQ(hr, S_FALSE);
  EXPECT_EQ(log.Records().size(), 1u);
}

TEST_F(LoggingForm, OtherExceptionsAreHandledAsInTheMethodForm) {
  test::FakeErrorLog log;
  KelErrorContext ctx(kClass, u"RunEventThread");
  EXPECT_EQ(KelLoggingMethod(ctx, []() -> HRESULT { KelThrowHResult(E_ABORT); }), E_ABORT);
  EXPECT_EQ(KelLoggingMethod(ctx, []() -> HRESULT { throw 1; }), E_UNEXPECTED);
  // Neither exception produced a log record, yet after both calls the thread holds an error
  // object, unlike after a raised error.
  EXPECT_TRUE(test::TakeThreadError());
  EXPECT_TRUE(log.Records().empty());
}

// With no FakeErrorLog in place the caller sees the same outcome as when logging works: E_FAIL and
// no error object.
TEST_F(LoggingForm, WithoutAServiceManagerTheErrorIsDroppedSilently) {
  KelErrorContext ctx(kClass, u"RunPipeThread");
  HRESULT hr = KelLoggingMethod(ctx, [&]() -> HRESULT { KelThrowParam(ctx, u"lCount"); });
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_FALSE(test::TakeThreadError());
}

TEST_F(LoggingForm, ReportErrorToLogIgnoresANullObject) {
  test::FakeErrorLog log;
  ReportErrorToLog(nullptr);
  EXPECT_TRUE(log.Records().empty());
}

}  // namespace
}  // namespace kel
