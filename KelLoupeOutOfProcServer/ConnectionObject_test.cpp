// The connection object in this process: Connect, the sink resolution, routing and per-client filters,
// SendCommand, Disconnect, and the undoing of what fails. Sinks are called on this thread while it pumps.
#include <gtest/gtest.h>

#include "KelLoupeOutOfProcServer/ServerTestSupport.h"
#include "platform/com/Bstr.h"
#include "platform/com/ErrorInfo.h"
#include "platform/win/Event.h"
#include "platform/win/Text.h"
#include "platform/win/UniqueHandle.h"

namespace {

using kel::ComPtr;
using namespace kel::loupe::testing;

std::u16string Numbered(const char* prefix, int i) { return kel::ToUtf16(prefix + std::to_string(i)); }

class ConnectionObject : public ServerTest {
 protected:
  // Publishes a sentinel on the source and waits until `sink` has it: whatever was published before and
  // not delivered by then was not delivered at all.
  void Sentinel(const std::u16string& source, ServerSink* sink, const std::u16string& text = u"sentinel") {
    Publish(source, {.description = text});
    ASSERT_TRUE(PumpUntil([&] {
      auto d = sink->Descriptions();
      return !d.empty() && d.back() == text;
    })) << kel::ToUtf8(text) << " not delivered; the sink has " << sink->ItemCount() << " items";
  }
};

TEST_F(ConnectionObject, ClientsShareOneObjectAndOnePipeAndEachGetsEveryItemInOrder) {
  auto& source = StartSource(u"App");
  auto first = CreateServer();
  auto second = CreateServer();
  ComPtr<IUnknown> a, b;
  first->QueryInterface(IID_PPV_ARGS(a.Put()));
  second->QueryInterface(IID_PPV_ARGS(b.Put()));
  EXPECT_EQ(a, b);

  auto sinkA = NewServerSink();
  auto sinkB = NewServerSink();
  Advise(first.get(), sinkA.get());
  Advise(second.get(), sinkB.get());
  EXPECT_EQ(Connect(first.get(), u".", u"App", sinkA.get()), 1);
  EXPECT_EQ(Connect(second.get(), u".", u"App", sinkB.get()), 2);
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return source.ReaderCount() == 1; }));
  for (int i = 0; i < 200; ++i) Publish(u"App", {.description = Numbered("item ", i)});
  ASSERT_TRUE(PumpUntil([&] { return sinkA->ItemCount() == 200 && sinkB->ItemCount() == 200; }));
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(sinkA->Descriptions()[i], Numbered("item ", i));
    EXPECT_EQ(sinkB->Descriptions()[i], Numbered("item ", i));
  }
  EXPECT_EQ(source.ReaderCount(), 1u);
}

TEST_F(ConnectionObject, NamesAreUpperCasedSoTheSameSourceSharesItsManagerAndPipe) {
  auto& source = StartSource(u"App");
  auto server = CreateServer();
  auto lower = NewServerSink();
  auto upper = NewServerSink();
  Advise(server.get(), lower.get());
  Advise(server.get(), upper.get());
  Connect(server.get(), u"localhost", u"App", lower.get());
  Connect(server.get(), u"LOCALHOST", u"app", upper.get());
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return source.ReaderCount() == 1; }));
  // Items whose Server is missing get the name as the pipe's first client wrote it, and route to both records
  // (LOCALHOST / APP).
  Publish(u"App", {.description = u"one"});
  ASSERT_TRUE(PumpUntil([&] { return lower->ItemCount() == 1 && upper->ItemCount() == 1; }));
}

TEST_F(ConnectionObject, AFailedConnectLogsWhyAndGivesItsNumberBack) {
  auto server = CreateServer();
  LONG id = -1;
  EXPECT_EQ(server->Connect(kel::Bstr(u".").get(), kel::Bstr(u"Missing").get(), &id),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(id, 0);
  ComPtr<IErrorInfo> error;
  EXPECT_EQ(GetErrorInfo(0, error.Put()), S_FALSE);  // the client gets the HRESULT alone
  std::string log = ErrorLog();
  for (const char* step : {"Failed to Open pipe", "KelLoupe_MISSING", "Creating a PipeInstance for New source",
                           "Initialize the object manager with the ClientID and Source Information"})
    EXPECT_NE(log.find(step), std::string::npos) << step;
  EXPECT_EQ(server->Connect(nullptr, kel::Bstr(u"App").get(), &id), E_FAIL);
  EXPECT_EQ(server->Connect(kel::Bstr(u".").get(), nullptr, &id), E_FAIL);
  EXPECT_NE(ErrorLog().find("\"bstrSourceName\""), std::string::npos);

  StartSource(u"App");
  EXPECT_EQ(Connect(server.get(), u".", u"App", nullptr), 1);  // the number the failed one would have had
}

TEST_F(ConnectionObject, SetFilterDecidesWhatEachClientReceives) {
  StartSource(u"App");
  auto server = CreateServer();
  struct Client {
    const char16_t* filter;  // null: a null BSTR
    std::vector<std::u16string> expected;
    ComPtr<ServerSink> sink{};
    LONG id = 0;
  };
  // Items: a (sev 1 cat 7 code 5), b (sev 2 cat 7 code 9), c (sev 3 cat 1 code 5), d (sev 4464 cat 0 code 0)
  std::vector<Client> clients = {
      {u"sev=1,2;CAT=7", {u"a", u"b"}},
      {u"Sev=1;Cat;Code=5", {u"a"}},  // parsing stops at "Cat": only Sev=1 holds
      {u"Sev=70000,x", {u"d"}},        // 70000 keeps its low 16 bits (4464); x reads as 0
      {u"", {u"a", u"b", u"c", u"d"}},
      {nullptr, {u"a", u"b", u"c", u"d"}},
      {u"Code=5;Sev=3", {u"c"}},
  };
  for (Client& c : clients) {
    c.sink = NewServerSink();
    Advise(server.get(), c.sink.get());
    c.id = Connect(server.get(), u".", u"App", c.sink.get());
    kel::Bstr text(c.filter ? kel::Bstr(c.filter) : kel::Bstr());
    ASSERT_EQ(server->SetFilter(c.id, text.get()), S_OK);
  }
  EXPECT_EQ(server->SetFilter(99, kel::Bstr(u"Sev=1").get()), E_INVALIDARG);
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return sources_[u"App"]->ReaderCount() == 1; }));
  Publish(u"App", {.description = u"a", .severity = 1, .category = 7, .code = 5});
  Publish(u"App", {.description = u"b", .severity = 2, .category = 7, .code = 9});
  Publish(u"App", {.description = u"c", .severity = 3, .category = 1, .code = 5});
  Publish(u"App", {.description = u"d", .severity = 4464, .category = 0, .code = 0});
  // The unfiltered client gets everything; once it has d, every other client has had its chance at d too.
  ASSERT_TRUE(PumpUntil([&] { return clients[3].sink->ItemCount() == 4; }));
  for (const Client& c : clients) EXPECT_EQ(c.sink->Descriptions(), c.expected) << kel::ToUtf8(c.filter ? c.filter : u"(null)");
}

TEST_F(ConnectionObject, OnlyAnI4ClaimBindsASinkAndOnlyDuringTheResolution) {
  StartSource(u"App");
  auto server = CreateServer();
  auto witness = NewServerSink();  // bound, and the marker that each item has been through delivery
  Advise(server.get(), witness.get());
  LONG witnessId = Connect(server.get(), u".", u"App", witness.get());
  ASSERT_EQ(witnessId, 1);
  std::vector<std::pair<ComPtr<ServerSink>, bool>> claimants;
  for (int answer = 0; answer < 3; ++answer) {
    auto sink = NewServerSink();
    Advise(server.get(), sink.get());
    LONG id = 0;
    ASSERT_EQ(server->Connect(kel::Bstr(u".").get(), kel::Bstr(u"App").get(), &id), S_OK);
    kel::Variant wrong = answer == 0   ? kel::Variant::I2(static_cast<SHORT>(id))
                         : answer == 1 ? kel::Variant::Str(kel::ToUtf16(std::to_string(id)))
                                       : kel::Variant();
    sink->Claim(u".", u"APP", std::move(wrong));
    claimants.emplace_back(sink, false);
  }
  // A sink that advises only after its Connect was resolved never receives under that id.
  LONG lateId = 0;
  ASSERT_EQ(server->Connect(kel::Bstr(u".").get(), kel::Bstr(u"App").get(), &lateId), S_OK);
  // The witness comes first in the sink list, so it is asked once for each of ids 2 to 5: after the fifth
  // question lateId's resolution has run.
  ASSERT_TRUE(PumpUntil([&] { return witness->ClientIdQueries() >= 5; }));
  auto late = NewServerSink();
  late->Claim(u".", u"APP", kel::Variant::I4(lateId));
  Advise(server.get(), late.get());
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return sources_[u"App"]->ReaderCount() == 1; }));
  Sentinel(u"App", witness.get());
  for (auto& [sink, bound] : claimants) EXPECT_EQ(sink->ItemCount(), 0u);
  EXPECT_EQ(late->ItemCount(), 0u);
}

TEST_F(ConnectionObject, ItemsRouteByTheirOwnSourceAndBoundSinksStayBound) {
  StartSource(u"App");
  auto server = CreateServer();
  auto sink = NewServerSink();
  DWORD cookie = Advise(server.get(), sink.get());
  LONG id = Connect(server.get(), u".", u"App", sink.get());
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return sources_[u"App"]->ReaderCount() == 1; }));
  Publish(u"App", {.description = u"elsewhere", .source = u"Other"});  // came through App's pipe all the same
  Sentinel(u"App", sink.get(), u"first");
  EXPECT_EQ(sink->Descriptions(), (std::vector<std::u16string>{u"first"}));
  // Unadvised without Disconnect: its record still holds the sink, which keeps receiving.
  ASSERT_EQ(Unadvise(server.get(), cookie), S_OK);
  EXPECT_EQ(Unadvise(server.get(), cookie), CONNECT_E_NOCONNECTION);
  Sentinel(u"App", sink.get(), u"after unadvise");
  EXPECT_EQ(server->Disconnect(id), S_OK);
}

// A client whose answer to the question after its Connect is slow (a loaded machine, a busy script) still
// gets the items that came meanwhile, first and in order; the other clients get theirs without waiting.
TEST_F(ConnectionObject, ItemsThatComeBeforeTheSinkIsBoundReachItOnceBound) {
  StartSource(u"App");
  auto server = CreateServer();
  auto witness = NewServerSink();
  Advise(server.get(), witness.get());
  ASSERT_EQ(Connect(server.get(), u".", u"App", witness.get()), 1);
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return sources_[u"App"]->ReaderCount() == 1; }));

  auto slow = NewServerSink();
  kel::win::UniqueHandle answer(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  struct AnswerAtTheLatestAtTheEnd {
    HANDLE event;
    ~AnswerAtTheLatestAtTheEnd() { SetEvent(event); }
  } answerAtTheEnd{answer.get()};
  slow->Claim(u".", u"APP", kel::Variant::I4(2));
  slow->HoldAnswersUntil(answer.get());
  Advise(server.get(), slow.get());
  LONG id = 0;
  ASSERT_EQ(server->Connect(kel::Bstr(u".").get(), kel::Bstr(u"App").get(), &id), S_OK);
  ASSERT_EQ(id, 2);
  ASSERT_TRUE(PumpUntil([&] { return slow->ClientIdQueries() == 1; }));  // asked, its answer held
  for (int i = 0; i < 5; ++i) Publish(u"App", {.description = Numbered("early ", i)});
  Sentinel(u"App", witness.get(), u"early done");
  SetEvent(answer.get());
  Sentinel(u"App", slow.get(), u"bound");
  std::vector<std::u16string> expected;
  for (int i = 0; i < 5; ++i) expected.push_back(Numbered("early ", i));
  expected.push_back(u"early done");
  expected.push_back(u"bound");
  EXPECT_EQ(slow->Descriptions(), expected);
  EXPECT_EQ(server->Disconnect(1), S_OK);
  EXPECT_EQ(server->Disconnect(2), S_OK);
}

TEST_F(ConnectionObject, SendCommandReachesTheSubscribedSource) {
  auto& source = StartSource(u"App");
  std::string received;
  source.SetControlHandler([&](LONG command, std::string_view text) {
    received = std::to_string(command) + "|" + std::string(text);
    return kel::logsource::ControlReply{S_OK, "OK"};
  });
  auto server = CreateServer();
  LONG id = Connect(server.get(), u".", u"App", nullptr);
  kel::Bstr reply;
  EXPECT_EQ(server->SendCommand(id, 0, kel::Bstr(u"status").get(), reply.Put()), S_OK);
  EXPECT_EQ(reply.View(), u"OK");
  EXPECT_EQ(received, "0|status");
  auto before = source.Stats().controlRequests;
  EXPECT_EQ(server->SendCommand(id + 1, 0, kel::Bstr(u"status").get(), reply.Put()), E_INVALIDARG);
  EXPECT_EQ(source.Stats().controlRequests, before);  // no pipe touched
}

TEST_F(ConnectionObject, DisconnectClosesThePipeWithTheLastSubscriberAndTheEventManagerWithTheLastServer) {
  auto& app = StartSource(u"App");
  auto& other = StartSource(u"Other");
  auto server = CreateServer();
  auto sink = NewServerSink();
  Advise(server.get(), sink.get());
  LONG one = Connect(server.get(), u".", u"App", sink.get());
  LONG two = Connect(server.get(), u".", u"App", nullptr);
  LONG three = Connect(server.get(), u"localhost", u"Other", nullptr);
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return app.ReaderCount() == 1 && other.ReaderCount() == 1; }));
  EXPECT_EQ(server->Disconnect(99), S_FALSE);
  EXPECT_EQ(server->Disconnect(two), S_OK);  // before its resolution ran: later ids are still resolved
  EXPECT_EQ(server->Disconnect(two), S_FALSE);
  Sentinel(u"App", sink.get());  // the pipe stays for the remaining subscriber
  EXPECT_EQ(server->Disconnect(one), S_OK);
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return app.ReaderCount() == 0; }));
  EXPECT_EQ(other.ReaderCount(), 1u);
  EXPECT_EQ(server->Disconnect(three), S_OK);
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return other.ReaderCount() == 0; }));
  // The event manager went with the last server; the next Connect makes a new one that delivers.
  auto again = NewServerSink();
  Advise(server.get(), again.get());
  EXPECT_EQ(Connect(server.get(), u".", u"App", again.get()), 4);
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return app.ReaderCount() == 1; }));
  Sentinel(u"App", again.get());
}

}  // namespace
