// The server as its clients meet it: started by a private bus, shared by client processes (loupe-tail
// --shared) and by this test's own client, fed by a log source in this process over real pipes.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "KelLoupeOutOfProcServer/ServerTestSupport.h"
#include "KelLoupeOutOfProcServer/SinkFlow.h"
#include "platform/bus/LocalServer.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/testing/ConnectionPoints.h"
#include "platform/testing/ReadAll.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateBus.h"
#include "interfaces/StatusItem.h"
#include "platform/win/Event.h"
#include "platform/testing/ScopedVariable.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"
#include "platform/win/UniqueHandle.h"
#include "platform/win/Wait.h"

namespace {

namespace fs = std::filesystem;
using kel::ComPtr;
using kel::testing::BinDir;
using kel::testing::ChildProcess;
using kel::testing::OnApartment;
using kel::testing::WaitUntil;
using namespace kel::loupe::testing;


using kel::testing::ReadAll;

std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class OutOfProcess : public kel::loupe::testing::ServerOnBusTest {
 protected:
  kel::logsource::LogSource& StartSource(const std::u16string& name) {
    kel::logsource::LogSourceOptions options;
    options.source = name;
    source_ = std::make_unique<kel::logsource::LogSource>(std::move(options));
    EXPECT_EQ(source_->Start(), S_OK);
    return *source_;
  }
  void Publish(const std::u16string& description, const std::u16string& source = u"App") {
    ComPtr<IKelLoupeLogItem> item;
    ASSERT_EQ(CoCreateInstance(CLSID_KelLoupeLogItem, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(item.Put())), S_OK);
    item->put_Description(kel::Bstr(description).get());
    item->put_Source(kel::Bstr(source).get());
    ASSERT_EQ(source_->Publish(item.get()), S_OK);
  }
  // A loupe-tail --shared process; its output lands in <world>/<name>.out.
  ChildProcess Tail(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), "--shared");
    return ChildProcess::Start(BinDir() / "loupe-tail", args, world_.Root() / name);
  }
  std::string Output(const std::string& name) const { return ReadAll(world_.Root() / (name + ".out")); }
  // For a failure message: what a tail printed and wrote to stderr (none named: no tail), what the server
  // (started by the bus, its stderr the daemon's) wrote, and the world's error log.
  std::string Story(const std::string& name = {}) const {
    std::string story;
    if (!name.empty()) {
      story = "\n--- " + name + " stdout:\n" + Output(name) + "\n--- " + name + " stderr:\n" +
              ReadAll(world_.Root() / (name + ".err"));
    }
    return story + "\n--- server (bus daemon) stderr:\n" + ReadAll(world_.Root() / "bus" / "daemon.err") +
           "\n--- error log:\n" + ReadAll(world_.ErrorLog());
  }
  // Publishes numbered markers until the tail has printed one: from then on it is bound and receiving. Pumps,
  // so that a client of this thread answers the server meanwhile.
  bool UntilReceiving(const std::string& name) {
    int n = 0;
    return PumpUntil([&] {
      Publish(u"marker " + kel::ToUtf16(std::to_string(n++)));
      return Output(name).find("marker") != std::string::npos;
    });
  }
  // The server on the bus, created on this (apartment) thread.
  static ComPtr<IKelLoupeOutOfProcServer> Create() {
    ComPtr<IKelLoupeOutOfProcServer> server;
    HRESULT hr = CoCreateInstance(CLSID_KelLoupeOutOfProcServer, nullptr, CLSCTX_LOCAL_SERVER,
                                  IID_PPV_ARGS(server.Put()));
    EXPECT_EQ(hr, S_OK) << kel::ToUtf8(kel::com::LastActivationMessage());
    return server;
  }
  static DWORD Advise(IKelLoupeOutOfProcServer* server, IUnknown* sink) {
    return kel::testing::AdviseEvents(server, DIID__IKelLoupeOutOfProcServerEvents, sink);
  }
  // The server may ask for the id before Connect has returned here: the sink claims the expected one first.
  // It binds the sink once the question is answered, after Connect has returned, and items before that do not
  // reach the sink: markers are published, pumping so that this thread answers, until one arrives.
  void Connect(IKelLoupeOutOfProcServer* server, ServerSink* sink, LONG expected) {
    sink->Claim(u".", u"APP", kel::Variant::I4(expected));
    LONG id = 0;
    EXPECT_EQ(server->Connect(kel::Bstr(u".").get(), kel::Bstr(u"App").get(), &id), S_OK) << Story();
    EXPECT_EQ(id, expected);
    const std::size_t had = sink->ItemCount();
    int n = 0;
    if (!PumpUntil([&] {
          Publish(u"bound " + kel::ToUtf16(std::to_string(n++)));
          return sink->ItemCount() > had;
        })) {
      ADD_FAILURE() << "the server never bound the sink of id " << expected << Story();
      return;
    }
    // Markers after the first that arrived are all on their way: the test's own items come after them.
    const std::u16string last = u"bound " + kel::ToUtf16(std::to_string(n - 1));
    EXPECT_TRUE(PumpUntil([&] { return sink->Descriptions().back() == last; }));
  }
  // A sink of this thread, advised and bound to the id its Connect gets.
  ComPtr<ServerSink> BoundSink(IKelLoupeOutOfProcServer* server, LONG id) {
    auto sink = NewServerSink();
    Advise(server, sink.get());
    Connect(server, sink.get(), id);
    return sink;
  }
  // Publishes text and waits until it is the last item sink has: whatever the server had before has been
  // through delivery.
  bool Delivers(ServerSink* sink, const std::u16string& text) {
    Publish(text);
    return PumpUntil([&] {
      auto got = sink->Descriptions();
      return !got.empty() && got.back() == text;
    });
  }
  // Whether a process owns the server's bus name (busctl lists it as activatable, with no PID, otherwise).
  bool ServerRunning() {
    ChildProcess list = ChildProcess::Start("/usr/bin/busctl", {"--address=" + bus_->Address(), "list", "--no-legend"},
                                            world_.Root() / "busctl");
    list.Wait();
    std::istringstream lines(Output("busctl"));
    for (std::string name, pid, rest; lines >> name >> pid && std::getline(lines, rest);)
      if (name == kServerBusName) return pid != "-";
    return false;
  }

  std::unique_ptr<kel::logsource::LogSource> source_;
};

TEST_F(OutOfProcess, ClientProcessesShareOneServerObjectAndOnePipe) {
  auto& source = StartSource(u"App");
  ChildProcess tail;
  OnApartment([&] {
    auto server = Create();
    ASSERT_TRUE(server);
    auto sink = BoundSink(server.get(), 1);
    tail = Tail("tail", {"--json", "App"});
    ASSERT_TRUE(UntilReceiving("tail")) << Story("tail");  // id 2
    auto second = NewServerSink();
    Advise(server.get(), second.get());
    Connect(server.get(), second.get(), 3);
    EXPECT_EQ(source.ReaderCount(), 1u);  // one pipe for every client of the source
    const std::size_t secondHad = second->ItemCount();
    for (int i = 0; i < 100; ++i) Publish(u"shared " + kel::ToUtf16(std::to_string(i)));
    ASSERT_TRUE(PumpUntil(
        [&] { return second->ItemCount() >= secondHad + 100 && CountOf(Output("tail"), "shared ") == 100; }))
        << second->ItemCount() << " items here, " << CountOf(Output("tail"), "shared ") << " in the tail; first sink "
        << sink->ItemCount() << ", asked " << second->ClientIdQueries();
    auto got = second->Descriptions();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[got.size() - 100 + i], u"shared " + kel::ToUtf16(std::to_string(i)));
    EXPECT_EQ(server->Disconnect(1), S_OK);
    EXPECT_EQ(server->Disconnect(3), S_OK);
  });
  tail.Terminate();
  EXPECT_EQ(tail.Wait(), 0);
}

// The server leaves half a second after its last client instead of five: for the tests that wait for that.
class OutOfProcessQuickIdle : public OutOfProcess {
 protected:
  static constexpr int kIdleMs = 500;
  kel::testing::ScopedVariable idle_{"KEL_IDLE_EXIT_MS", std::to_string(kIdleMs)};  // set before the bus starts
};

// Nothing is published after the kill: the bus reports the client's connection gone, and every
// subscription it made ends as Disconnect would, its sink bound or not.
TEST_F(OutOfProcessQuickIdle, AKilledClientLosesItsSubscriptionsAndItsPipeAtOnce) {
  auto& source = StartSource(u"App");
  ChildProcess tail = Tail("tail", {"App"});
  ASSERT_TRUE(UntilReceiving("tail")) << Story("tail");
  ASSERT_EQ(source.ReaderCount(), 1u);
  kill(tail.Pid(), SIGKILL);
  tail.Wait();
  EXPECT_TRUE(WaitUntil([&] { return source.ReaderCount() == 0; }));

  // Two subscriptions of one source and no sink: the pipe goes only with both, and the server, left with
  // no client, leaves when idle.
  ChildProcess client = ChildProcess::Start(BinDir() / "kel-server-test-client", {"App", "App"}, world_.Root() / "client");
  ASSERT_TRUE(WaitUntil([&] { return Output("client").find('\n') != std::string::npos; }));
  int first = 0, second = 0;
  ASSERT_EQ(std::sscanf(Output("client").c_str(), "connected %d %d", &first, &second), 2) << Output("client");
  ASSERT_TRUE(first > 0 && second == first + 1) << Output("client");
  ASSERT_TRUE(WaitUntil([&] { return source.ReaderCount() == 1; }));  // the source takes the reader on its thread
  kill(client.Pid(), SIGKILL);
  client.Wait();
  EXPECT_TRUE(WaitUntil([&] { return source.ReaderCount() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return !ServerRunning(); }, std::chrono::seconds(15)));
}

TEST_F(OutOfProcess, AStoppedClientStallsNobodyAndHearsWhatItMissed) {
  StartSource(u"App");
  ChildProcess stopped = Tail("stopped", {"App"});
  ASSERT_TRUE(UntilReceiving("stopped")) << Story("stopped");
  OnApartment([&] {
    auto server = Create();
    ASSERT_TRUE(server);
    auto sink = NewServerSink();
    Advise(server.get(), sink.get());
    Connect(server.get(), sink.get(), 2);
    kill(stopped.Pid(), SIGSTOP);
    const std::size_t before = sink->ItemCount();
    // More than the stopped client may have on its way, so that it is skipped some.
    constexpr int kItems = static_cast<int>(kel::loupe::SinkFlow::kMaxInFlight) + 1000;
    // In chunks of 100, each once the running client has the one before: a pace it keeps up with however
    // loaded the machine is, so it gets every item in order while the other one sleeps.
    for (int i = 0; i < kItems; ++i) {
      Publish(u"flood " + kel::ToUtf16(std::to_string(i)));
      if (i % 100 == 99) {
        ASSERT_TRUE(PumpUntil([&] { return sink->ItemCount() >= before + i + 1; }, std::chrono::seconds(30)))
            << sink->ItemCount() - before << " of " << i + 1;
      }
    }
    ASSERT_TRUE(PumpUntil([&] { return sink->ItemCount() >= before + kItems; }, std::chrono::seconds(30)))
        << sink->ItemCount() - before << " of " << kItems << "; source stats: published "
        << source_->Stats().published << " skipped " << source_->Stats().skippedItems;
    auto got = sink->Descriptions();
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[before + i], u"flood " + kel::ToUtf16(std::to_string(i)));
    kill(stopped.Pid(), SIGCONT);
    // Woken, it catches up with what was kept for it and is told how many it lost.
    int n = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
          Publish(u"later " + kel::ToUtf16(std::to_string(n++)));
          return Output("stopped").find("Skipped ") != std::string::npos;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(server->Disconnect(2), S_OK);
  });
  stopped.Terminate();
  stopped.Wait();
}

// A script's plain IDispatch sink waits in each call, so its Disconnect from inside its first item is served
// in the middle of that item's delivery: the server goes on (under the address sanitizer: with no freed
// flow touched) and the other client keeps its stream.
TEST_F(OutOfProcess, ADisconnectFromInsideAnItemCostsNobodyElseTheirStream) {
  StartSource(u"App");
  OnApartment([&] {
    auto server = Create();
    ASSERT_TRUE(server);
    auto sink = BoundSink(server.get(), 1);
    // One after another: each has its own first item (the freed flow's thread ends at its own pace).
    for (LONG id = 2; id <= 7; ++id) {
      const std::string name = "script" + std::to_string(id);
      ChildProcess script = ChildProcess::Start(BinDir() / "kel-server-test-client",
                                                {"--disconnect-inside", "App", std::to_string(id)}, world_.Root() / name);
      int n = 0;
      ASSERT_TRUE(PumpUntil([&] {
        Publish(u"for the script " + kel::ToUtf16(std::to_string(n++)));
        return Output(name).find("disconnected") != std::string::npos;
      })) << Output(name) << Story();
      EXPECT_EQ(Output(name), "connected " + std::to_string(id) + "\ndisconnected 0x00000000\n");
      EXPECT_TRUE(Delivers(sink.get(), u"after script " + kel::ToUtf16(std::to_string(id)))) << Story();
      script.Terminate();
      script.Wait();
    }
    EXPECT_EQ(server->Disconnect(1), S_OK);
  });
}

// Ids are small numbers: another process that uses this client's id is refused, one error record each, and
// the subscription goes on untouched, filter included.
TEST_F(OutOfProcess, AnotherProcessCannotUseAClientsId) {
  StartSource(u"App");
  OnApartment([&] {
    auto server = Create();
    ASSERT_TRUE(server);
    auto sink = BoundSink(server.get(), 1);
    ChildProcess other =
        ChildProcess::Start(BinDir() / "kel-server-test-client", {"--use", "1"}, world_.Root() / "other");
    EXPECT_TRUE(PumpUntil([&] { return !other.Running(); }));
    EXPECT_EQ(other.Wait(), 0);
    EXPECT_EQ(Output("other"), "SetFilter 0x80070005 SendCommand 0x80070005 Disconnect 0x80070005\n");
    const std::string log = ReadAll(world_.ErrorLog());
    EXPECT_EQ(CountOf(log, "\"code\":\"0xC0047008\""), 3u) << log;
    for (const char* method : {"SetFilter", "SendCommand", "Disconnect"})
      EXPECT_NE(log.find(std::string("\"function\":\"") + method + "\""), std::string::npos) << method;
    EXPECT_TRUE(Delivers(sink.get(), u"still mine")) << Story();  // severity 1: a filter Sev=3 would drop it
    EXPECT_EQ(server->Disconnect(1), S_OK);
  });
}

// Advised sinks whose clients are stopped never answer the question after a Connect: each question waits
// for the bus's time-out, and asked one after another on the main thread they held up every later binding
// and every delivery by that time each. Six of them would take longer than a test waits.
TEST_F(OutOfProcess, StoppedClientsHoldUpNeitherNewClientsNorTheStream) {
  StartSource(u"App");
  std::vector<ChildProcess> stopped;
  OnApartment([&] {
    auto server = Create();
    ASSERT_TRUE(server);
    auto streaming = BoundSink(server.get(), 1);
    for (int i = 0; i < 6; ++i) {
      const std::string name = "stopped" + std::to_string(i);
      stopped.push_back(ChildProcess::Start(BinDir() / "kel-server-test-client", {"--advise"}, world_.Root() / name));
      ASSERT_TRUE(PumpUntil([&] { return Output(name) == "advised\n"; })) << Output(name);
      kill(stopped.back().Pid(), SIGSTOP);
    }
    std::vector<ComPtr<ServerSink>> newcomers;
    for (LONG id = 2; id <= 3; ++id)
      newcomers.push_back(BoundSink(server.get(), id));  // each bound while the stopped ones stay silent
    EXPECT_TRUE(Delivers(streaming.get(), u"sentinel")) << Story();
    for (const std::u16string& d : streaming->Descriptions()) EXPECT_EQ(d.find(u"Skipped"), std::u16string::npos);
    for (LONG id = 1; id <= 3; ++id) EXPECT_EQ(server->Disconnect(id), S_OK);
  });
  for (ChildProcess& client : stopped) {
    kill(client.Pid(), SIGCONT);
    client.Terminate();
    client.Wait();
  }
}

// A source that never answers its control pipe: the server's exchange waits up to 5 s for each --send, on a
// thread of its own, while the other clients' items go on. Three at once would otherwise stop every stream
// for longer than a test waits.
TEST_F(OutOfProcess, CommandsToASourceThatNeverAnswersStopNobodysStream) {
  auto& source = StartSource(u"App");
  struct Held {
    kel::win::UniqueHandle answer{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<int> reached{0};
  };
  auto held = std::make_shared<Held>();
  source.SetControlHandler([held](LONG, std::string_view) {
    ++held->reached;
    WaitForSingleObject(held->answer.get(), INFINITE);  // until the test is done: the exchange gives up first
    return kel::logsource::ControlReply{S_OK, "late"};
  });
  struct Answer {
    Held& held;
    ~Answer() { SetEvent(held.answer.get()); }
  } answerAtTheEnd{*held};
  std::vector<ChildProcess> sends;
  OnApartment([&] {
    auto server = Create();
    ASSERT_TRUE(server);
    auto sink = BoundSink(server.get(), 1);
    for (int i = 0; i < 3; ++i)
      sends.push_back(Tail("send" + std::to_string(i), {"--send", "0:hello", "--timeout", "20000", "App"}));
    ASSERT_TRUE(PumpUntil([&] { return held->reached >= 1; })) << Story("send0");  // an exchange is under way
    EXPECT_TRUE(Delivers(sink.get(), u"sentinel")) << Story();
    for (ChildProcess& send : sends) EXPECT_NE(send.Wait(), 0);  // no reply within the server's 5 s
    EXPECT_EQ(server->Disconnect(1), S_OK);
  });
}

// A source's own "Skipped N items" that the server skips for a stopped client stands for N items, not one:
// what the client is told adds up to every gap it sees.
TEST_F(OutOfProcess, TheSkipsAStoppedClientIsToldAddUpToItsGap) {
  auto& source = StartSource(u"App");
  ChildProcess tail = Tail("tail", {"--json", "App"});
  ASSERT_TRUE(UntilReceiving("tail")) << Story("tail");
  kill(tail.Pid(), SIGSTOP);
  int published = 0;
  auto flood = [&] { Publish(u"flood " + kel::ToUtf16(std::to_string(published++))); };
  ASSERT_TRUE(WaitUntil([&] {
    for (int i = 0; i < 50; ++i) flood();
    return ReadAll(world_.ErrorLog()).find("Client falls behind") != std::string::npos;
  }, std::chrono::seconds(30))) << Story("tail");
  constexpr std::uint64_t kSourceSkipped = 500;  // as the source says when it skips for the server
  ComPtr<IKelLoupeLogItem> status;
  ASSERT_EQ(kel::loupe::MakeSkippedItemsStatus(u"App", kSourceSkipped, status.Put()), S_OK);
  ASSERT_EQ(source.Publish(status.get()), S_OK);
  for (int i = 0; i < 10; ++i) flood();
  kill(tail.Pid(), SIGCONT);
  int n = 0;
  ASSERT_TRUE(WaitUntil([&] {
    Publish(u"later " + kel::ToUtf16(std::to_string(n++)));
    return CountOf(Output("tail"), "later ") > 0;
  }, std::chrono::seconds(30))) << Story("tail");
  // The gap: the floods it never printed, and the markers before the first it printed (skipped until the
  // server heard from it again).
  std::uint64_t told = 0;
  std::uint64_t seenFloods = 0;
  std::uint64_t firstLater = 0;
  std::istringstream lines(Output("tail"));
  for (std::string line; std::getline(lines, line);) {
    if (auto at = line.find("\"skipped\":"); at != std::string::npos) told += std::stoull(line.substr(at + 10));
    if (line.find("\"description\":\"flood ") != std::string::npos) ++seenFloods;
    constexpr std::string_view kLater = "\"description\":\"later ";
    if (auto at = line.find(kLater); at != std::string::npos && firstLater == 0)
      firstLater = std::stoull(line.substr(at + kLater.size())) + 1;
  }
  ASSERT_GT(firstLater, 0u);
  const std::uint64_t gap = static_cast<std::uint64_t>(published) - seenFloods + (firstLater - 1);
  EXPECT_EQ(told, gap + kSourceSkipped) << Story("tail");
  tail.Terminate();
  tail.Wait();
}

TEST_F(OutOfProcessQuickIdle, TheServerLeavesWhenIdleAndTheNextClientStartsItAgain) {
  StartSource(u"App");
  // Taken just before the client's last release, so the idle time measured is never shorter than the server's.
  std::chrono::steady_clock::time_point gone;
  auto client = [&] {
    OnApartment([&] {
      auto server = Create();
      ASSERT_TRUE(server);
      auto sink = NewServerSink();
      Advise(server.get(), sink.get());
      Connect(server.get(), sink.get(), 1);  // a new process: its ids start again at 1
      EXPECT_EQ(server->Disconnect(1), S_OK);
      gone = std::chrono::steady_clock::now();
    });
  };
  client();
  ASSERT_TRUE(ServerRunning());
  // The client has gone: the idle time without activity, then the server exits.
  EXPECT_TRUE(WaitUntil([&] { return !ServerRunning(); }, std::chrono::seconds(15)));
  EXPECT_GE(std::chrono::steady_clock::now() - gone, std::chrono::milliseconds(kIdleMs));
  client();
}

TEST_F(OutOfProcess, SendCommandAndAMissingSourceThroughTheSharedServer) {
  auto& source = StartSource(u"App");
  source.SetControlHandler([](LONG, std::string_view text) {
    return kel::logsource::ControlReply{S_OK, std::string(text) == "ping" ? "OK" : "?"};
  });
  ChildProcess send = Tail("send", {"--send", "0:ping", "App"});
  EXPECT_EQ(send.Wait(), 0) << Story("send");
  EXPECT_NE(Output("send").find("reply: OK"), std::string::npos) << Output("send");
  ChildProcess missing = Tail("missing", {"Missing"});
  EXPECT_EQ(missing.Wait(), 2) << Story("missing");
  EXPECT_NE(ReadAll(world_.Root() / "missing.err").find("KelLoupe_Missing"), std::string::npos)
      << ReadAll(world_.Root() / "missing.err");
}

TEST_F(OutOfProcess, RegistrationWritesTheScriptsKeysAndTheActivationFile) {
  auto value = [](const std::u16string& key, const std::u16string& name = u"") {
    kel::win::RegistryKey k;
    if (k.Open(HKEY_CLASSES_ROOT, key) != ERROR_SUCCESS) return std::string("<no key>");
    std::u16string v;
    if (k.GetString(name, &v) != ERROR_SUCCESS) return std::string("<no value>");
    return kel::ToUtf8(v);
  };
  const std::string exe = fs::canonical(Server()).string();
  struct Expected {
    std::u16string key, name;
    std::string value;
  };
  const Expected entries[] = {
      {u"AppID\\{DABDF001-1998-11D1-B9E5-00805FCD9693}", u"", "KelLoupe KelLoupeOutOfProcServer"},
      {u"AppID\\KelLoupeOutOfProcServer.EXE", u"AppID", "{DABDF001-1998-11D1-B9E5-00805FCD9693}"},
      {u"KelLoupe.KelLoupeOutOfProcServer\\CLSID", u"", "{DABD6005-1998-11D1-B9E5-00805FCD9693}"},
      {u"CLSID\\{DABD6005-1998-11D1-B9E5-00805FCD9693}\\LocalServer32", u"", exe},
      {u"CLSID\\{DABD6005-1998-11D1-B9E5-00805FCD9693}\\TypeLib", u"", "{DABDC000-1998-11D1-B9E5-00805FCD9693}"},
      {u"CLSID\\{DABD6005-1998-11D1-B9E5-00805FCD9693}", u"AppID", "{DABDF001-1998-11D1-B9E5-00805FCD9693}"},
      {u"KelLoupe.KelLoupeObjectMgr", u"", "KelLoupe KelLoupeObjectMgr Class"},
      {u"CLSID\\{DABD6006-1998-11D1-B9E5-00805FCD9693}\\Programmable", u"", "<no value>"},
      {u"CLSID\\{DABD6006-1998-11D1-B9E5-00805FCD9693}\\TypeLib", u"", "<no key>"},
      {u"KelLoupe.KelLoupeEventMgr", u"", "KelLoupeEventMgr Class"},
      {u"CLSID\\{DABD6007-1998-11D1-B9E5-00805FCD9693}", u"", "KelLoupe KelLoupeEventMgr Class"},
      {u"CLSID\\{DABD6007-1998-11D1-B9E5-00805FCD9693}\\Programmable", u"", "<no key>"},
      {u"CLSID\\{DABD6008-1998-11D1-B9E5-00805FCD9693}\\VersionIndependentProgID", u"", "KelLoupe.KelLoupePipeInstance"},
      {u"CLSID\\{DABD6008-1998-11D1-B9E5-00805FCD9693}\\LocalServer32", u"", exe},
  };
  for (const Expected& e : entries) EXPECT_EQ(value(e.key, e.name), e.value) << kel::ToUtf8(e.key);
  const fs::path service = bus_->ServiceDir() / (std::string(kServerBusName) + ".service");
  EXPECT_EQ(ReadAll(service), "[D-BUS Service]\nName=" + std::string(kServerBusName) + "\nExec=" + exe + " -Embedding\n");

  // Only a switch that ends the line counts: "/RegServer /s" serves instead (and stays until stopped).
  ChildProcess serving = ChildProcess::Start(Server(), {"/RegServer", "/s"});
  EXPECT_TRUE(WaitUntil([&] { return ServerRunning(); }));
  EXPECT_TRUE(serving.Running());
  serving.Terminate();
  serving.Wait();

  ASSERT_EQ(ChildProcess::Start(Server(), {"-UNREGSERVER"}).Wait(), 0);
  EXPECT_FALSE(fs::exists(service));
  EXPECT_EQ(value(u"CLSID\\{DABD6005-1998-11D1-B9E5-00805FCD9693}\\LocalServer32"), "<no key>");
  EXPECT_EQ(value(u"KelLoupe.KelLoupePipeInstance"), "<no key>");
  ASSERT_EQ(ChildProcess::Start(Server(), {"/regserver"}).Wait(), 0);
  EXPECT_EQ(value(u"CLSID\\{DABD6005-1998-11D1-B9E5-00805FCD9693}\\LocalServer32"), exe);
}

}  // namespace
