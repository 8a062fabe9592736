// The poll adapter end to end: made through activation, bound to the in-process monitor by both schemes and
// fed by a real log source over real pipes, polled from client threads.
#include <gtest/gtest.h>

#include <thread>

#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/DispatchCall.h"
#include "platform/com/ErrorInfo.h"
#include "outside/LogSource/LogSource.h"
#include "KelLoupe/MonitorTestSupport.h"
#include "KelLoupePoll/PollTestSupport.h"
#include "platform/testing/ScopedVariable.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"
#include "KelLoupePoll/PollQueue.h"

namespace {

using kel::ComPtr;
using namespace kel::loupe::testing;

constexpr LONG kInfinite = -1;

class PollAdapter : public LiveSourceTest {
 protected:
  PollAdapter() : LiveSourceTest({"libKelLoupe.so", "libKelLoupePoll.so"}) {}

  // Connects a new adapter to App and waits until the monitor reads the data pipe.
  ComPtr<IKelLoupePoll> Connected(LONG inProcess = 1) {
    auto poll = NewPoll();
    EXPECT_EQ(Connect(poll.get(), u".", u"App", inProcess), S_OK);
    EXPECT_TRUE(WaitForReader());
    return poll;
  }

  static std::vector<std::u16string> Take(IKelLoupePoll* poll, std::size_t n) {
    std::vector<std::u16string> out;
    while (out.size() < n) {
      auto item = NextItem(poll);
      if (!item) break;
      out.push_back(DescriptionOf(item.get()));
    }
    return out;
  }
};

TEST_F(PollAdapter, HandsOutItemsInArrivalOrderToAnotherThread) {
  StartSource();
  auto poll = Connected();
  for (int i = 0; i < 300; ++i) Publish({.description = kel::ToUtf16("item " + std::to_string(i))});
  std::vector<std::u16string> seen;
  HRESULT afterEnd = S_OK;
  IKelLoupeLogItem* left = reinterpret_cast<IKelLoupeLogItem*>(1);
  std::thread client([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    seen = Take(poll.get(), 300);
    afterEnd = poll->PollLogItem(&left);
    CoUninitialize();
  });
  client.join();
  ASSERT_EQ(seen.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(seen[i], kel::ToUtf16("item " + std::to_string(i)));
  EXPECT_EQ(afterEnd, E_FAIL);
  EXPECT_EQ(left, nullptr);
  EXPECT_EQ(poll->Disconnect(), S_OK);
}

TEST_F(PollAdapter, WaitForLogItemWithZeroOnlyLooksAndAQueuedItemNeverWaits) {
  StartSource();
  auto poll = Connected();
  LONG ready = 7;
  EXPECT_EQ(poll->WaitForLogItem(0, &ready), S_OK);
  EXPECT_EQ(ready, 0);
  EXPECT_EQ(poll->WaitForLogItem(0, nullptr), E_POINTER);
  Publish({.description = u"one"});
  ASSERT_TRUE(kel::testing::WaitUntil([&] {
    poll->WaitForLogItem(0, &ready);
    return ready == 1;
  }));
  // With an item queued even an endless wait returns at once (a hang fails the test by its time-out).
  EXPECT_EQ(poll->WaitForLogItem(kInfinite, &ready), S_OK);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(DescriptionOf(NextItem(poll.get()).get()), u"one");
  // A waiter is woken by the next arrival, from another thread.
  std::thread later([&] { Publish({.description = u"two"}); });
  EXPECT_EQ(poll->WaitForLogItem(kInfinite, &ready), S_OK);
  EXPECT_EQ(ready, 1);
  later.join();
}

TEST_F(PollAdapter, ConnectAndDisconnectFollowTheConnectionResult) {
  StartSource();
  auto poll = NewPoll();
  EXPECT_EQ(poll->Disconnect(), KEL_E_POLL_NOT_CONNECTED);
  ASSERT_EQ(Connect(poll.get(), u".", u"App"), S_OK);
  EXPECT_EQ(Connect(poll.get(), u".", u"App"), KEL_E_POLL_CONNECTED);
  EXPECT_EQ(Connect(poll.get(), u".", u"Other"), KEL_E_POLL_CONNECTED);
  EXPECT_EQ(poll->Disconnect(), S_OK);
  EXPECT_EQ(poll->Disconnect(), S_OK);  // nothing left to stop
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return source_->ReaderCount() == 0; }));
  // And again, from the same object.
  ASSERT_EQ(Connect(poll.get(), nullptr, u"App"), S_OK);  // no server: the local computer
  ASSERT_TRUE(WaitForReader());
  Publish({.description = u"again"});
  EXPECT_EQ(Take(poll.get(), 1), std::vector<std::u16string>{u"again"});
}

TEST_F(PollAdapter, RefusedArgumentsStartNothing) {
  auto poll = NewPoll();
  std::size_t threads = ThreadCount();
  std::u16string longSource(127 - std::u16string(u"KelLoupeDll://./").size() + 1, u'x');
  struct Case {
    const char16_t* server;
    const char16_t* source;
    HRESULT expected;
  } cases[] = {
      {u".", nullptr, E_POINTER},
      {u".", u"", E_POINTER},
      {u".", longSource.c_str(), E_INVALIDARG},
      {u"", longSource.c_str(), E_INVALIDARG},  // the empty server becomes "."
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Connect(poll.get(), c.server, c.source), c.expected) << kel::ToUtf8(c.source ? c.source : u"(null)");
  }
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(poll->Disconnect(), KEL_E_POLL_NOT_CONNECTED);
  // 127 characters fit: the name is bound (and fails only because nothing serves it).
  longSource.pop_back();
  EXPECT_EQ(Connect(poll.get(), u".", longSource.c_str()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(PollAdapter, ANameThatCannotBeBoundReturnsTheBindersResultAndTheObjectStaysUsable) {
  auto poll = NewPoll();
  EXPECT_EQ(Connect(poll.get(), u".", u"App"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(poll->Disconnect(), KEL_E_POLL_NOT_CONNECTED);
  LONG ready = 7;
  EXPECT_EQ(poll->WaitForLogItem(1000000, &ready), S_OK);  // not connected: nothing to wait for
  EXPECT_EQ(ready, 0);
  StartSource();
  ASSERT_EQ(Connect(poll.get(), u".", u"App"), S_OK);
  ASSERT_TRUE(WaitForReader());
  Publish({.description = u"after the failure"});
  EXPECT_EQ(Take(poll.get(), 1), std::vector<std::u16string>{u"after the failure"});
}

TEST_F(PollAdapter, BothSchemesReachTheMonitor) {
  StartSource();
  for (LONG inProcess : {1, 0, 5}) {
    auto poll = Connected(inProcess);
    Publish({.description = u"scheme " + kel::ToUtf16(std::to_string(inProcess))});
    EXPECT_EQ(Take(poll.get(), 1), std::vector<std::u16string>{u"scheme " + kel::ToUtf16(std::to_string(inProcess))});
    EXPECT_EQ(poll->Disconnect(), S_OK);
    ASSERT_TRUE(kel::testing::WaitUntil([&] { return source_->ReaderCount() == 0; }));
  }
}

TEST_F(PollAdapter, StatusItemsArriveAsOrdinaryItems) {
  StartSource();
  auto poll = Connected();
  Publish({.description = u"status", .code32 = KEL_STATUS_ITEM_CODE32});
  auto item = NextItem(poll.get());
  ASSERT_TRUE(item);
  EXPECT_EQ(DescriptionOf(item.get()), u"status");
}

TEST_F(PollAdapter, AClientThatStopsPollingKeepsABoundedQueueAndLearnsWhatWasSkipped) {
  // The source queues all of the flood, so every gap the client sees is the adapter's own.
  kel::logsource::LogSourceOptions options;
  options.source = u"App";
  options.readerQueue = 2 * (kel::loupe::kPollQueueLimit + 5000);
  StartSource(std::move(options));
  auto poll = Connected();
  // Well past the bound while the client polls nothing.
  std::uint64_t published = 0;
  for (; published < kel::loupe::kPollQueueLimit + 5000; ++published) {
    Publish({.description = kel::ToUtf16(std::to_string(published))});
  }
  // Once the source has written the flood, at most the pipe's buffer and the monitor's announced items are
  // still on their way: the adapter has had more than its bound, so it is skipping before the client resumes.
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return source_->Stats().written >= published; }));
  // The client resumes: it takes what is queued, and one more item is published whenever the queue is empty,
  // until the last one published arrives.
  NumberedStream stream;
  for (bool last = false; !last;) {
    LONG ready = 0;
    ASSERT_EQ(poll->WaitForLogItem(0, &ready), S_OK);
    if (!ready) Publish({.description = kel::ToUtf16(std::to_string(published++))});
    auto item = NextItem(poll.get());
    ASSERT_TRUE(item);
    auto number = stream.Follow(item.get());
    ASSERT_FALSE(HasFailure());
    last = number == published - 1;
  }
  EXPECT_GT(stream.skipped, 0u);
  EXPECT_EQ(stream.received + stream.skipped, published);
}

TEST_F(PollAdapter, TheQueueHoldsItsBoundAndTellsEachGapWhereItIs) {
  kel::loupe::PollQueue queue(3);
  auto push = [&](int n) { EXPECT_EQ(queue.Push(MakeItem({.description = kel::ToUtf16(std::to_string(n))}).get()), S_OK); };
  for (int n = 0; n < 5; ++n) push(n);  // 3 kept, 2 skipped
  EXPECT_EQ(queue.Length(), 4u) << "three items and one gap";
  NumberedStream stream;
  auto take = [&] {
    ComPtr<IKelLoupeLogItem> item;
    EXPECT_EQ(queue.Take(item.Put()), S_OK);
    return item ? stream.Follow(item.get()) : std::nullopt;
  };
  EXPECT_EQ(take(), 0u);
  push(5);  // room for one again: queued behind the gap
  for (int n = 6; n < 9; ++n) push(n);  // full again: a second gap of three
  EXPECT_EQ(queue.Length(), 5u);
  EXPECT_EQ(take(), 1u);
  EXPECT_EQ(take(), 2u);
  EXPECT_EQ(take(), std::nullopt);  // "Skipped 2 items"
  EXPECT_EQ(take(), 5u);
  EXPECT_EQ(take(), std::nullopt);  // "Skipped 3 items"
  EXPECT_EQ(stream.skipped, 5u);
  EXPECT_EQ(stream.next, 9u);
  ComPtr<IKelLoupeLogItem> none;
  EXPECT_EQ(queue.Take(none.Put()), E_FAIL);
}

TEST_F(PollAdapter, DisconnectReleasesQueuedItems) {
  StartSource();
  auto poll = Connected();
  for (int i = 0; i < 5; ++i) Publish({.description = u"queued"});
  LONG ready = 0;
  ASSERT_TRUE(kel::testing::WaitUntil([&] {
    poll->WaitForLogItem(0, &ready);
    return ready == 1;
  }));
  EXPECT_EQ(CanUnloadNow("libKelLoupeLogItem.so"), S_FALSE);  // queued items are alive
  EXPECT_EQ(poll->Disconnect(), S_OK);
  ComPtr<IKelLoupeLogItem> item;
  EXPECT_EQ(poll->PollLogItem(item.Put()), E_FAIL);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(CanUnloadNow("libKelLoupeLogItem.so"), S_OK);
}

TEST_F(PollAdapter, AFilterWriteTakesEffectForTheNextItems) {
  StartSource();
  auto poll = NewPoll();
  kel::Bstr filter;
  EXPECT_EQ(poll->get_Filter(filter.Put()), S_OK);
  EXPECT_TRUE(filter.IsNull());
  // Written before Connect: taken by the first items.
  EXPECT_EQ(poll->put_Filter(kel::Bstr(u"Cat=7").get()), S_OK);
  ASSERT_EQ(Connect(poll.get(), u".", u"App"), S_OK);
  ASSERT_TRUE(WaitForReader());
  Publish({.description = u"cat 1", .category = 1});
  Publish({.description = u"cat 7", .category = 7});
  EXPECT_EQ(Take(poll.get(), 1), std::vector<std::u16string>{u"cat 7"});

  EXPECT_EQ(poll->put_Filter(kel::Bstr(u"Sev=2").get()), S_OK);
  EXPECT_EQ(poll->get_Filter(filter.Put()), S_OK);
  EXPECT_EQ(filter.View(), u"Sev=2");
  EXPECT_EQ(poll->put_Filter(nullptr), S_OK);  // keeps the text
  EXPECT_EQ(poll->get_Filter(filter.Put()), S_OK);
  EXPECT_EQ(filter.View(), u"Sev=2");
  Publish({.description = u"sev 1 cat 7", .severity = 1, .category = 7});
  Publish({.description = u"sev 2 cat 1", .severity = 2, .category = 1});
  Publish({.description = u"end", .severity = 2});
  EXPECT_EQ(Take(poll.get(), 2), (std::vector<std::u16string>{u"sev 2 cat 1", u"end"}));
  EXPECT_EQ(poll->get_Filter(nullptr), E_POINTER);
}

TEST_F(PollAdapter, FilterWritesWhileItemsStreamInNeverCutAnItemShort) {
  StartSource(u"App", Warnings::Silent);  // skips items for a reader that falls behind
  auto poll = NewPoll();
  ASSERT_EQ(poll->put_Filter(kel::Bstr(u"Cat=1,2;Sev=1").get()), S_OK);
  ASSERT_EQ(Connect(poll.get(), u".", u"App"), S_OK);
  ASSERT_TRUE(WaitForReader());

  std::atomic<bool> running{true};
  std::thread publisher([&] {
    std::vector<BYTE> one = MessageOf(MakeItem({.description = u"cat 1", .category = 1}).get());
    std::vector<BYTE> two = MessageOf(MakeItem({.description = u"cat 2", .category = 2}).get());
    while (running) {
      source_->Publish(one);
      source_->Publish(two);
    }
  });
  // Each write re-advises the sink, which resets the monitor's filter record while it delivers.
  constexpr int kWrites = 20000;
  std::atomic<int> written{0};
  std::thread writer([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    kel::Bstr texts[] = {kel::Bstr(u"Cat=1;Sev=1"), kel::Bstr(u"Cat=2;Sev=1")};
    for (int i = 0; i < kWrites; ++i) {
      EXPECT_EQ(poll->put_Filter(texts[i % 2].get()), S_OK);
      written = i + 1;
    }
    CoUninitialize();
  });
  std::size_t polled = 0;
  std::size_t foreign = 0;
  while (written.load() < kWrites) {
    if (auto item = NextItem(poll.get(), 100)) {
      ++polled;
      // Besides the items published, only the source's "Skipped N items" status items may arrive.
      LONG code32 = 0;
      item->get_Code32(&code32);
      std::u16string text = DescriptionOf(item.get());
      if (code32 != KEL_STATUS_ITEM_CODE32 && text != u"cat 1" && text != u"cat 2") ++foreign;
    }
  }
  writer.join();
  running = false;
  publisher.join();
  EXPECT_GT(polled, 0u);
  EXPECT_EQ(foreign, 0u);
}

TEST_F(PollAdapter, SendCommandGoesThroughTheMonitor) {
  StartSource();
  source_->SetControlHandler([](LONG command, std::string_view text) {
    if (command == 9) return kel::logsource::ControlReply{E_ACCESSDENIED, "no"};
    return kel::logsource::ControlReply{S_OK, std::to_string(command) + " " + std::string(text)};
  });
  auto poll = NewPoll();
  kel::Bstr reply;
  EXPECT_EQ(poll->SendCommand(7, kel::Bstr(u"ping").get(), reply.Put()), E_FAIL);  // not connected
  ASSERT_EQ(Connect(poll.get(), u".", u"App"), S_OK);
  EXPECT_EQ(poll->SendCommand(7, kel::Bstr(u"ping").get(), reply.Put()), S_OK);
  EXPECT_EQ(reply.View(), u"7 ping");
  EXPECT_EQ(poll->SendCommand(9, kel::Bstr(u"x").get(), reply.Put()), E_ACCESSDENIED);
  EXPECT_EQ(reply.View(), u"no");
}

TEST_F(PollAdapter, ReleasingAConnectedObjectDisconnectsIt) {
  StartSource();
  auto poll = Connected();
  Publish({.description = u"left queued"});
  LONG ready = 0;
  ASSERT_TRUE(kel::testing::WaitUntil([&] {
    poll->WaitForLogItem(0, &ready);
    return ready == 1;
  }));
  poll = nullptr;
  EXPECT_TRUE(kel::testing::WaitUntil([&] { return source_->ReaderCount() == 0; }));
  EXPECT_EQ(CanUnloadNow("libKelLoupePoll.so"), S_OK);  // no object and no worker thread left
}

TEST_F(PollAdapter, AConnectThatTimesOutLeavesNothingBehind) {
  StartSource();
  {
    // Every library and lazily made thread of a binding exists before the count is taken.
    auto warm = Connected();
    EXPECT_EQ(warm->Disconnect(), S_OK);
    ASSERT_TRUE(kel::testing::WaitUntil([&] { return source_->ReaderCount() == 0; }));
  }
  // The "KelLoupe:" scheme now leads to a parser that blocks past Connect's patience, then binds App.
  constexpr CLSID kBlockingClass = kel::MakeGuid("{DABDFFF0-1998-11D1-B9E5-00805FCD9693}");
  ComPtr<BlockingScheme> scheme;
  ASSERT_EQ(kel::com::MakeObject(&scheme), S_OK);
  scheme->forwardTo = u"KelLoupeDll://./App";
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kBlockingClass, static_cast<IParseDisplayName*>(scheme.get()),
                                  CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  kel::win::RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_CLASSES_ROOT, u"KelLoupe\\CLSID"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(u"", kel::GuidToString(kBlockingClass)), ERROR_SUCCESS);

  std::size_t threads = ThreadCount();
  auto poll = NewPoll();
  kel::testing::ScopedVariable patience("KEL_CONNECT_TIMEOUT_MS", "200");  // the parser blocks until told
  EXPECT_EQ(Connect(poll.get(), u".", u"App", 0), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  EXPECT_TRUE(scheme->entered);
  EXPECT_EQ(poll->Disconnect(), KEL_E_POLL_NOT_CONNECTED);

  // The worker finishes binding late, sees it was given up, and releases the monitor it bound.
  scheme->Unblock();
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return scheme->parsed.load(); }));
  EXPECT_TRUE(kel::testing::WaitUntil([&] { return ThreadCount() <= threads; }));
  EXPECT_TRUE(kel::testing::WaitUntil([&] { return source_->ReaderCount() == 0; }));
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);

  // The object stays usable.
  ASSERT_EQ(Connect(poll.get(), u".", u"App", 1), S_OK);
  ASSERT_TRUE(WaitForReader());
  Publish({.description = u"after the time-out"});
  EXPECT_EQ(Take(poll.get(), 1), std::vector<std::u16string>{u"after the time-out"});
  poll = nullptr;
  EXPECT_TRUE(kel::testing::WaitUntil([&] { return CanUnloadNow("libKelLoupePoll.so") == S_OK; }));
}

TEST_F(PollAdapter, IsRegisteredAndScriptable) {
  kel::win::RegistryKey key;
  std::u16string value;
  ASSERT_EQ(key.Open(HKEY_CLASSES_ROOT, u"KelLoupe.Poll\\CLSID"), ERROR_SUCCESS);
  ASSERT_EQ(key.GetString(u"", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, u"{DABD600A-1998-11D1-B9E5-00805FCD9693}");
  const std::u16string clsidKey = u"CLSID\\{DABD600A-1998-11D1-B9E5-00805FCD9693}";
  ASSERT_EQ(key.Open(HKEY_CLASSES_ROOT, clsidKey), ERROR_SUCCESS);
  ASSERT_EQ(key.GetString(u"", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, u"KelLoupePoll Class");
  for (const char16_t* sub : {u"\\ProgID", u"\\VersionIndependentProgID"}) {
    ASSERT_EQ(key.Open(HKEY_CLASSES_ROOT, clsidKey + sub), ERROR_SUCCESS);
    ASSERT_EQ(key.GetString(u"", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, u"KelLoupe.Poll");
  }
  ASSERT_EQ(key.Open(HKEY_CLASSES_ROOT, clsidKey + u"\\InprocServer32"), ERROR_SUCCESS);
  ASSERT_EQ(key.GetString(u"ThreadingModel", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, u"Both");
  EXPECT_EQ(key.Open(HKEY_CLASSES_ROOT, clsidKey + u"\\Programmable"), ERROR_SUCCESS);
  ASSERT_EQ(key.Open(HKEY_CLASSES_ROOT, clsidKey + u"\\TypeLib"), ERROR_SUCCESS);
  ASSERT_EQ(key.GetString(u"", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, u"{DABDC000-1998-11D1-B9E5-00805FCD9693}");
  // The interface is registered with the kit's type library.
  ASSERT_EQ(key.Open(HKEY_CLASSES_ROOT, u"Interface\\{DABD000C-1998-11D1-B9E5-00805FCD9693}\\TypeLib"),
            ERROR_SUCCESS);

  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"KelLoupe.Poll", &clsid), S_OK);
  ComPtr<IDispatch> script;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(script.Put())), S_OK);
  auto errors = script.As<ISupportErrorInfo>();
  ASSERT_TRUE(errors);
  EXPECT_EQ(errors->InterfaceSupportsErrorInfo(IID_IKelLoupePoll), S_OK);
  EXPECT_EQ(errors->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);

  // Late bound, as a script calls it: Disconnect before Connect, then WaitForLogItem(0).
  const char16_t* names[] = {u"Disconnect", u"WaitForLogItem", u"Filter"};
  DISPID ids[3]{};
  for (int i = 0; i < 3; ++i) {
    LPOLESTR name = const_cast<LPOLESTR>(names[i]);
    ASSERT_EQ(script->GetIDsOfNames(IID_NULL, &name, 1, 0, &ids[i]), S_OK) << kel::ToUtf8(names[i]);
  }
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  kel::Variant result;
  EXPECT_EQ(script->Invoke(ids[0], IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
            KEL_E_POLL_NOT_CONNECTED);
  kel::Variant timeout = kel::Variant::I4(0);
  DISPPARAMS one{&timeout, nullptr, 1, 0};
  ASSERT_EQ(script->Invoke(ids[1], IID_NULL, 0, DISPATCH_METHOD, &one, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 0);
  kel::Variant text = kel::Variant::Str(u"Sev=3");
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS putArgs{&text, &put, 1, 1};
  EXPECT_EQ(script->Invoke(ids[2], IID_NULL, 0, DISPATCH_PROPERTYPUT, &putArgs, nullptr, nullptr, nullptr), S_OK);
  kel::Variant read;
  ASSERT_EQ(script->Invoke(ids[2], IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &read, nullptr, nullptr), S_OK);
  ASSERT_EQ(read.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(read.bstrVal), u"Sev=3");
}

TEST_F(PollAdapter, AggregatesOnlyForIUnknown) {
  auto outer = NewSink();  // any object stands in for the controlling one
  ComPtr<IUnknown> inner;
  EXPECT_EQ(CoCreateInstance(CLSID_KelLoupePoll, outer.get(), CLSCTX_INPROC_SERVER, IID_IUnknown, inner.PutVoid()),
            S_OK);
  EXPECT_TRUE(inner);
  ComPtr<IKelLoupePoll> direct;
  EXPECT_EQ(CoCreateInstance(CLSID_KelLoupePoll, outer.get(), CLSCTX_INPROC_SERVER, IID_PPV_ARGS(direct.Put())),
            CLASS_E_NOAGGREGATION);
}

}  // namespace
