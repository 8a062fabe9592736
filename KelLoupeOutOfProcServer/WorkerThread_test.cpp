#include "KelLoupeOutOfProcServer/WorkerThread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/com/Apartment.h"
#include "platform/win/Event.h"
#include "platform/win/Wait.h"
#include "platform/testing/PrivateWorld.h"

namespace {

// A body that runs until stopped, or ends by itself when told to.
class TestWorker final : public kel::loupe::WorkerThread {
 public:
  ~TestWorker() override {
    Stop();
    CloseHandle(ran);
  }
  std::atomic<int> runs{0};
  std::atomic<bool> endAtOnce{false};
  std::atomic<bool> inMultithreadedApartment{false};
  HANDLE ran = CreateEventW(nullptr, FALSE, FALSE, nullptr);

 protected:
  DWORD Run() override {
    inMultithreadedApartment = kel::com::CurrentApartment() == kel::com::Apartment::MultiThreaded;
    ++runs;
    SetEvent(ran);
    if (!endAtOnce) WaitForSingleObject(StopEvent(), INFINITE);
    return 7;
  }
};

TEST(WorkerThread, StartsOneThreadAtATimeAndStopsIt) {
  TestWorker worker;
  EXPECT_EQ(worker.Stop(), S_FALSE);  // nothing to stop
  ASSERT_EQ(worker.Start(), S_OK);
  ASSERT_EQ(WaitForSingleObject(worker.ran, 10000), WAIT_OBJECT_0);
  EXPECT_NE(worker.ThreadId(), 0u);
  EXPECT_EQ(worker.Start(), E_FAIL);  // the running thread is left alone
  EXPECT_EQ(worker.runs.load(), 1);
  EXPECT_TRUE(worker.inMultithreadedApartment.load());
  EXPECT_EQ(worker.Stop(), S_OK);
  EXPECT_EQ(worker.Stop(), S_FALSE);
  // A thread that ended by itself can be started again.
  worker.endAtOnce = true;
  ASSERT_EQ(worker.Start(), S_OK);
  ASSERT_EQ(WaitForSingleObject(worker.ran, 10000), WAIT_OBJECT_0);
  // Once it has ended, Start makes a new thread (and closes the old handle).
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return worker.Start() == S_OK; }));
  ASSERT_EQ(WaitForSingleObject(worker.ran, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(worker.runs.load(), 3);
}

}  // namespace
