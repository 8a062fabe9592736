/*
 * Tests SinkFlow against a client whose confirmations can be held back. The test thread plays the
 * server's main thread and pairs Admit with Sent, while the flow's own thread calls the sink and
 * blocks there. That fills the flow to its bound, where skips are counted; setting the release
 * event lets confirmations through and sending resumes.
 */
#include "KelLoupeOutOfProcServer/SinkFlow.h"

#include <gtest/gtest.h>

#include <atomic>

#include "interfaces/KelLoupeEventSink.h"
#include "interfaces/KelLoupeOutOfProcServer.h"
#include "platform/com/Apartment.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/Event.h"
#include "platform/win/Wait.h"

namespace {

using kel::ComPtr;
using kel::loupe::SinkFlow;

// A client whose confirmations wait until the test lets them through: a client that has stopped reading.
class HeldSink final : public kel::loupe::KelLoupeEventSink<HeldSink, DIID__IKelLoupeOutOfProcServerEvents> {
 public:
  // Manual-reset: one SetEvent lets the blocked confirmation and all later ones through.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> confirmations{0};
  ~HeldSink() override { CloseHandle(release); }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    if (id == DISPID_OnGetClientID) {
      WaitForSingleObject(release, INFINITE);
      ++confirmations;
    }
    return S_OK;
  }
};

TEST(SinkFlow, SkipsPastTheBoundAndReportsTheGapOnceConfirmed) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  ComPtr<HeldSink> sink;
  ASSERT_EQ(kel::com::MakeObject(&sink), S_OK);
  auto flow = SinkFlow::Start(ComPtr<IDispatch>::Share(sink.get()), u".", u"APP", nullptr, 0);
  ASSERT_TRUE(flow);
  for (std::uint64_t i = 0; i < SinkFlow::kMaxInFlight; ++i) {
    SinkFlow::Admission a = flow->Admit();
    ASSERT_TRUE(a.send) << i;
    EXPECT_EQ(a.gap, 0u);
    flow->Sent(S_OK);
  }
  // Nothing confirmed: the client may fall no further behind.
  SinkFlow::Admission first = flow->Admit();
  EXPECT_FALSE(first.send);
  EXPECT_TRUE(first.episodeStarts);
  // With the skip above, these nine make the gap of 10 expected below; only the first skip starts
  // an episode.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(flow->Admit().episodeStarts);
  SetEvent(sink->release);
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return flow->Unconfirmed() < SinkFlow::kMaxInFlight; }));
  SinkFlow::Admission resumed = flow->Admit();
  EXPECT_TRUE(resumed.send);
  EXPECT_EQ(resumed.gap, 10u);
  EXPECT_EQ(flow->Admit().gap, 0u);  // the next gap starts from zero
  EXPECT_GE(sink->confirmations.load(), 1);
  EXPECT_FALSE(flow->Gone());
  // The flag comes from the result passed in: the sink itself is still alive here.
  flow->Sent(RPC_E_DISCONNECTED);
  EXPECT_TRUE(flow->Gone());
  flow->Stop();
  flow->Join(3000);
  flow.reset();
  CoUninitialize();
}

}  // namespace
