// The end of a source's pipe in the connection object: every subscriber is told, after what was queued,
// whatever its filter; the told subscriptions leave the ended pipe, so the next Connect opens it again.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "KelLoupeOutOfProcServer/ServerTestSupport.h"
#include "interfaces/StatusItem.h"
#include "platform/com/Bstr.h"
#include "platform/win/Text.h"

namespace {

using kel::ComPtr;
using namespace kel::loupe::testing;

constexpr char16_t kClosed[] = u"The source closed the data pipe (it ended, refused or dropped this reader)";

bool Ends(const ServerSink& sink, const std::u16string& last) {
  auto d = sink.Descriptions();
  return d.size() >= 2 && d[d.size() - 2] == last && d.back() == kClosed;
}

// Claims its id, but answers the server's question only once the test lets it (the question comes on a thread
// of the server's own).
class HeldAnswerSink final : public kel::loupe::KelLoupeEventSink<HeldAnswerSink, DIID__IKelLoupeOutOfProcServerEvents> {
 public:
  std::atomic<LONG> id{0};
  std::atomic<bool> asked{false};
  std::atomic<bool> answer{false};

  std::vector<std::u16string> Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO*, UINT*) override {
    if (dispid == DISPID_OnGetClientID) {
      asked = true;
      kel::testing::WaitUntil([&] { return answer.load(); });
      if (result && id) *result = kel::Variant::I4(id).Detach();
      return S_OK;
    }
    if (dispid != DISPID_OnReceiveLogItem || params->cArgs != 1 || params->rgvarg[0].vt != VT_DISPATCH)
      return DISP_E_MEMBERNOTFOUND;
    ComPtr<IKelLoupeLogItem> item;
    params->rgvarg[0].pdispVal->QueryInterface(IID_PPV_ARGS(item.Put()));
    kel::Bstr text;
    if (item) item->get_Description(text.Put());
    std::lock_guard lock(mutex_);
    received_.emplace_back(text.View());
    return S_OK;
  }

 private:
  std::mutex mutex_;
  std::vector<std::u16string> received_;
};

class ServerEndOfStream : public ServerTest {};

TEST_F(ServerEndOfStream, EverySubscriberIsToldAndTheNextConnectOpensThePipeAgain) {
  auto& source = StartSource(u"App");
  auto server = CreateServer();
  auto filtered = NewServerSink();
  auto all = NewServerSink();
  Advise(server.get(), filtered.get());
  Advise(server.get(), all.get());
  LONG a = Connect(server.get(), u".", u"App", filtered.get());
  LONG b = Connect(server.get(), u".", u"App", all.get());
  ASSERT_EQ(server->SetFilter(a, kel::Bstr(u"Sev=3").get()), S_OK);
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return source.ReaderCount() == 1; }));
  Publish(u"App", {.description = u"warning", .severity = 3});
  Publish(u"App", {.description = u"last", .severity = 1});
  sources_.erase(u"App");  // the source ends, after its readers got what it had published
  ASSERT_TRUE(PumpUntil([&] { return Ends(*all, u"last") && Ends(*filtered, u"warning"); }))
      << all->ItemCount() << " and " << filtered->ItemCount() << " items";

  // Not the ended pipe again: the source is not running, so a new subscription fails as for any such source.
  LONG id = -1;
  EXPECT_EQ(server->Connect(kel::Bstr(u".").get(), kel::Bstr(u"App").get(), &id),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  auto& back = StartSource(u"App");
  auto later = NewServerSink();
  Advise(server.get(), later.get());
  Connect(server.get(), u".", u"App", later.get());
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return back.ReaderCount() == 1; }));
  // The told subscriptions end as usual, and take nothing of the new pipe with them.
  EXPECT_EQ(server->Disconnect(a), S_OK);
  EXPECT_EQ(server->Disconnect(b), S_OK);
  Publish(u"App", {.description = u"again"});
  ASSERT_TRUE(PumpUntil([&] { return later->ItemCount() == 1; }));
  EXPECT_EQ(later->Descriptions().back(), u"again");
  EXPECT_EQ(all->Descriptions().back(), kClosed);
}

// The end comes while the newcomer's sink is still being asked for its id: it is told once it is bound.
TEST_F(ServerEndOfStream, ASubscriptionWhoseSinkIsBoundAfterTheEndIsToldAtBinding) {
  StartSource(u"App");
  auto server = CreateServer();
  auto witness = NewServerSink();
  Advise(server.get(), witness.get());
  Connect(server.get(), u".", u"App", witness.get());
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return sources_[u"App"]->ReaderCount() == 1; }));
  ComPtr<HeldAnswerSink> late;
  ASSERT_EQ(kel::com::MakeObject(&late), S_OK);
  Advise(server.get(), late.get());
  LONG id = 0;
  ASSERT_EQ(server->Connect(kel::Bstr(u".").get(), kel::Bstr(u"App").get(), &id), S_OK);
  late->id = id;
  ASSERT_TRUE(PumpUntil([&] { return late->asked.load(); }));
  Publish(u"App", {.description = u"before the end"});
  sources_.erase(u"App");
  ASSERT_TRUE(PumpUntil([&] { return Ends(*witness, u"before the end"); }));
  late->answer = true;
  ASSERT_TRUE(PumpUntil([&] { auto r = late->Received(); return !r.empty() && r.back() == kClosed; }));
  EXPECT_EQ(late->Received(), (std::vector<std::u16string>{u"before the end", kClosed}));
}

}  // namespace
