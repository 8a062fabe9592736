/*
 * Checks the per-thread apartment count and model, the message queue that comes with a
 * single-threaded apartment, and the process-wide security settings. Apartment state is
 * thread-local, so the cases run on short-lived threads, nested where two threads must be
 * compared. The security test instead changes state that lasts as long as the process.
 */
#include "platform/com/Apartment.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/win/MessageQueue.h"
#include "platform/win/LastError.h"
#include "platform/win/Thread.h"

namespace {

using kel::com::Apartment;
using kel::com::CurrentApartment;

// Each case runs on a fresh thread, so no earlier test's apartment leaks in.
template <class F>
void OnNewThread(F body) {
  // Joining at once makes the call synchronous, so bodies may capture the caller's locals by
  // reference and their results are ready on return.
  std::thread(body).join();
}

TEST(Apartment, InitializationIsCountedPerThreadAndModel) {
  OnNewThread([] {
    EXPECT_EQ(CurrentApartment(), Apartment::None);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CurrentApartment(), Apartment::SingleThreaded);
    // The count goes 1, then 2 here. The refused call leaves it at 2, so the first CoUninitialize
    // keeps the model and the second clears it.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);  // not counted
    CoUninitialize();
    EXPECT_EQ(CurrentApartment(), Apartment::SingleThreaded);
    CoUninitialize();
    EXPECT_EQ(CurrentApartment(), Apartment::None);
    CoUninitialize();  // unbalanced: harmless
    // 0x0 | 0x4 leaves the 0x2 bit clear, and that bit alone selects the model.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE), S_OK);
    EXPECT_EQ(CurrentApartment(), Apartment::MultiThreaded);
    EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE);
    CoUninitialize();
  });
}

TEST(Apartment, EachThreadHasItsOwn) {
  OnNewThread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Runs while the outer thread is still initialized, so a shared model would be seen here.
    OnNewThread([] {
      EXPECT_EQ(CurrentApartment(), Apartment::None);
      EXPECT_EQ(CoInitialize(nullptr), S_OK);
      CoUninitialize();
    });
    EXPECT_EQ(CurrentApartment(), Apartment::MultiThreaded);
    CoUninitialize();
  });
}

TEST(Apartment, SingleThreadedApartmentCanBePostedToAtOnce) {
  OnNewThread([] {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    constexpr UINT kMessage = 0x8000 + 7;
    DWORD self = GetCurrentThreadId();
    HRESULT posted = E_FAIL;
    // The error is read on the posting thread, because the last error is kept per thread.
    OnNewThread([&] { posted = PostThreadMessageW(self, kMessage, 1, 2) ? S_OK : HRESULT_FROM_WIN32(GetLastError()); });
    EXPECT_EQ(posted, S_OK);
    MSG msg{};
    // Nothing here touched the queue before the post, so CoInitialize must have created it.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, kMessage);
    CoUninitialize();
  });
}

TEST(Apartment, ReservedArgumentMustBeNull) {
  OnNewThread([] {
    int reserved = 0;
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
    EXPECT_EQ(CurrentApartment(), Apartment::None);
  });
}

TEST(Security, RecordedOncePerProcess) {
  // Needs a process in which nobody has called CoInitializeSecurity yet, since the settings are
  // never reset.
  ASSERT_FALSE(kel::com::CurrentSecurity().initialized);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                                 RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr),
            S_OK);
  HRESULT second = E_FAIL;
  OnNewThread([&] {
    // Passes different levels from another thread, so an overwrite would show in the checks below.
    second = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_ANONYMOUS,
                                  nullptr, EOAC_NONE, nullptr);
  });
  EXPECT_EQ(second, RPC_E_TOO_LATE);
  kel::com::SecuritySettings s = kel::com::CurrentSecurity();
  EXPECT_TRUE(s.initialized);
  EXPECT_EQ(s.authnLevel, RPC_C_AUTHN_LEVEL_CONNECT);
  EXPECT_EQ(s.impLevel, RPC_C_IMP_LEVEL_IDENTIFY);
  EXPECT_EQ(s.capabilities, EOAC_NONE);
}

}  // namespace
