/*
 * Checks that handles go stale when closed and that objects live as long as their last reference.
 */
#include "platform/win/Handle.h"

#include <gtest/gtest.h>

#include "platform/win/LastError.h"
#include "platform/win/WinError.h"

namespace {

// Counts closes and destructions separately in the test's own variables, which outlive the object.
struct Probe : kel::win::KernelObject {
  explicit Probe(int* closed, int* destroyed) : closed_(closed), destroyed_(destroyed) {}
  ~Probe() override { ++*destroyed_; }
  void OnHandleClosed() override { ++*closed_; }
  int* closed_;
  int* destroyed_;
};

TEST(HandleTable, ClosedHandleIsRejectedEvenWhenItsSlotIsReused) {
  int closed = 0, destroyed = 0;
  HANDLE h = kel::win::InsertHandle(kel::win::MakeRef<Probe>(&closed, &destroyed));
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(destroyed, 1);

  HANDLE again = kel::win::InsertHandle(kel::win::MakeRef<Probe>(&closed, &destroyed));
  // The new handle must differ from h even if it takes the same slot, since the generation count
  // is part of the value.
  EXPECT_NE(again, h);
  EXPECT_FALSE(kel::win::LookupHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_TRUE(CloseHandle(again));
}

TEST(HandleTable, ObjectOutlivesCloseWhileSomeoneStillUsesIt) {
  int closed = 0, destroyed = 0;
  HANDLE h = kel::win::InsertHandle(kel::win::MakeRef<Probe>(&closed, &destroyed));
  // This reference keeps destroyed at 0 after the close; clearing it below runs the destructor.
  auto inUse = kel::win::LookupHandleAs<Probe>(h);
  ASSERT_TRUE(inUse);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(destroyed, 0);
  inUse = {};
  EXPECT_EQ(destroyed, 1);
}

TEST(HandleTable, InvalidValuesAreRejected) {
  for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x1234567)}) {
    // Reset each round, so an error left by the previous handle cannot satisfy the check.
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
}

}  // namespace
