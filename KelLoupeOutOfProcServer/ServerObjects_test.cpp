// The server's parts on their own, in this process: the event manager's queue and messages, the pipe
// instance's reader on a real pipe, and the object manager's sources.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "protocol/LogItemMessage.h"
#include "protocol/PipeItemReader.h"
#include "KelLoupeOutOfProcServer/CoKelLoupeEventMgr.h"
#include "KelLoupeOutOfProcServer/ServerTestSupport.h"
#include "interfaces/StatusItem.h"
#include "platform/com/Activation.h"
#include "platform/com/Bstr.h"
#include "platform/com/TaskMem.h"
#include "platform/win/Event.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Text.h"
#include "platform/win/Thread.h"
#include "platform/win/UniqueHandle.h"
#include "platform/win/Wait.h"
#include "platform/win/Window.h"

namespace {

using kel::ComPtr;
using namespace kel::loupe::testing;

// A window on the test thread that plays the connection object's part: each WM_RECEIVE_LOGITEM takes one
// item from the event manager it carries and releases the message's reference. kPing, posted by a test,
// marks a pass of the thread's queue (ready sources are served before posted messages).
struct ItemWindow {
  static constexpr UINT kPing = WM_APP + 7;
  static std::vector<ComPtr<IKelLoupeLogItem>>* taken;
  static int messages;
  static int pings;
  HWND hwnd = nullptr;

  static LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == kPing) ++pings;
    if (msg != WM_RECEIVE_LOGITEM) return DefWindowProcW(h, msg, w, l);
    ++messages;
    ComPtr<IKelLoupeEventMgr> mgr = ComPtr<IKelLoupeEventMgr>::Adopt(reinterpret_cast<IKelLoupeEventMgr*>(l));
    ComPtr<IKelLoupeLogItem> item;
    EXPECT_EQ(mgr->GetLogItem(item.Put()), S_OK);
    if (item) taken->push_back(item);
    return 0;
  }
  ItemWindow() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Proc;
    wc.lpszClassName = u"ServerObjectsTestWindow";
    RegisterClassExW(&wc);
    hwnd = CreateWindowExW(0, wc.lpszClassName, u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  }
  ~ItemWindow() {
    if (hwnd) DestroyWindow(hwnd);
  }
};
std::vector<ComPtr<IKelLoupeLogItem>>* ItemWindow::taken = nullptr;
int ItemWindow::messages = 0;
int ItemWindow::pings = 0;

// A reader's waiter that only counts how often it was told room came.
class CountingWaiter final : public kel::com::Object<CountingWaiter, IKelLoupeRoomWaiter> {
 public:
  void STDMETHODCALLTYPE RoomCame() override { ++told; }
  int told = 0;
};

class ServerObjects : public ServerTest {
 protected:
  // The statics outlive a test, so the count starts from 0 here and the vector pointer is set
  // before a window can receive anything.
  void SetUp() override {
    ServerTest::SetUp();
    ItemWindow::taken = &taken_;
    ItemWindow::messages = 0;
  }
  void TearDown() override {
    ItemWindow::taken = nullptr;
    ServerTest::TearDown();
  }

  template <class I>
  ComPtr<I> Create(REFCLSID clsid) {
    ComPtr<I> p;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_PPV_ARGS(p.Put())), S_OK);
    return p;
  }
  // The window handle travels as an integer and the manager only posts to it, so the window may
  // disappear while the manager is still running. Callers end the manager with Destroy.
  ComPtr<IKelLoupeEventMgr> StartedEventMgr(const ItemWindow& window) {
    auto mgr = Create<IKelLoupeEventMgr>(CLSID_KelLoupeEventMgr);
    EXPECT_EQ(mgr->Create(reinterpret_cast<LONG_PTR>(window.hwnd)), S_OK);
    return mgr;
  }
  // Server is left unset here, which the pipe instance test relies on for its item with a null
  // server.
  ComPtr<IKelLoupeLogItem> Item(const std::u16string& description) {
    ComPtr<IKelLoupeLogItem> item;
    EXPECT_EQ(CoCreateInstance(CLSID_KelLoupeLogItem, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(item.Put())), S_OK);
    item->put_Description(kel::Bstr(description).get());
    return item;
  }
  static std::u16string PipeOf(const std::u16string& source) { return u"\\\\.\\pipe\\KelLoupe_" + source; }

  static std::u16string DescriptionOf(IKelLoupeLogItem* item) {
    kel::Bstr text;
    // The view points into text's own memory, so the string is copied before text is freed.
    item->get_Description(text.Put());
    return std::u16string(text.View());
  }

  std::vector<ComPtr<IKelLoupeLogItem>> taken_;
};

TEST_F(ServerObjects, EventManagerAnnouncesEachItemOnceInQueueOrder) {
  ItemWindow window;
  auto mgr = StartedEventMgr(window);
  ComPtr<IKelLoupeLogItem> none;
  // An empty queue is no error: the call succeeds and hands back null.
  EXPECT_EQ(mgr->GetLogItem(none.Put()), S_OK);
  EXPECT_FALSE(none);
  for (int i = 0; i < 300; ++i) {
    // Detach gives the item's only reference to the queue, which takes it over rather than adding
    // its own.
    ASSERT_EQ(mgr->AddLogItem(Item(u"item " + kel::ToUtf16(std::to_string(i))).Detach()), S_OK);
    // Adding only queues the item; this count is what gets it announced. Adding first means that
    // an announcement finds its item waiting.
    ASSERT_EQ(mgr->ReleaseLogItemSemaphore(), S_OK);
  }
  // The window's messages are handled on this thread, so the wait has to pump; a plain wait would
  // never see taken_ grow.
  ASSERT_TRUE(PumpUntil([&] { return taken_.size() == 300; }));
  for (int i = 0; i < 300; ++i) EXPECT_EQ(DescriptionOf(taken_[i].get()), u"item " + kel::ToUtf16(std::to_string(i)));
  // One message for each item: 300 releases of the semaphore are not merged into fewer
  // announcements.
  EXPECT_EQ(ItemWindow::messages, 300);
  EXPECT_EQ(mgr->Destroy(), S_OK);
  EXPECT_EQ(mgr->Destroy(), S_OK);  // finds nothing left to stop
}

TEST_F(ServerObjects, EventManagerDestroyReleasesQueuedItemsAndLeavesMessagesEmptyHanded) {
  ItemWindow window;
  auto mgr = StartedEventMgr(window);
  ComPtr<IKelLoupeLogItem> kept = Item(u"queued");
  kept->AddRef();  // the queue's reference
  ASSERT_EQ(mgr->AddLogItem(kept.get()), S_OK);
  ASSERT_EQ(mgr->ReleaseLogItemSemaphore(), S_OK);
  // The announcement is posted but not yet handled: this thread has not pumped.
  ASSERT_TRUE(kel::testing::WaitUntil([&] {
    MSG msg;
    // PM_NOREMOVE leaves the announcement in the queue, so it can still be delivered after
    // Destroy. Equal lower and upper bounds select this one message.
    return PeekMessageW(&msg, nullptr, WM_RECEIVE_LOGITEM, WM_RECEIVE_LOGITEM, PM_NOREMOVE) != FALSE;
  }));
  EXPECT_EQ(mgr->Destroy(), S_OK);
  // Release returns the count that remains, so this pair reads it without changing it: 1 goes to 2
  // and back to 1 when only kept holds the item. A reference still held by the queue would give 2.
  kept->AddRef();
  EXPECT_EQ(kept->Release(), 1u);  // the queue let its reference go
  // Destroy does not take back the posted message. Its handler still gets S_OK from the manager,
  // but no item, so messages reaches 1 while taken_ stays empty.
  ASSERT_TRUE(PumpUntil([&] { return ItemWindow::messages == 1; }));
  EXPECT_TRUE(taken_.empty());
  // Counting after Destroy fails: there is nowhere to post to.
  EXPECT_EQ(mgr->ReleaseLogItemSemaphore(), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
}

TEST_F(ServerObjects, EventManagerHoldsItsReadersBackPastTheBoundWithoutLogging) {
  ItemWindow window;
  auto mgr = StartedEventMgr(window);
  // Nothing is taken while this thread does not pump: the queue only grows.
  for (std::size_t i = 0; i < kel::loupe::CoKelLoupeEventMgr::kMaxQueuedItems; ++i) {
    ASSERT_EQ(mgr->AddLogItem(Item(u"item").Detach()), S_OK);
    ASSERT_EQ(mgr->ReleaseLogItemSemaphore(), S_OK) << i;
  }
  ASSERT_EQ(mgr->AddLogItem(Item(u"one too many").Detach()), S_OK);
  EXPECT_EQ(mgr->ReleaseLogItemSemaphore(), HRESULT_FROM_WIN32(ERROR_TOO_MANY_POSTS));
  // A reader told so is told once the main thread has taken the queue down to kRoomAgainItems.
  ComPtr<CountingWaiter> waiter;
  ASSERT_EQ(kel::com::MakeObject(&waiter), S_OK);
  ComPtr<IKelLoupeItemRoom> promise;
  ASSERT_EQ(mgr->QueryInterface(IID_PPV_ARGS(promise.Put())), S_OK);
  ASSERT_EQ(promise->TellWhenRoom(waiter.get()), S_OK);
  ASSERT_EQ(promise->TellWhenRoom(waiter.get()), S_OK);  // once is what it keeps
  EXPECT_EQ(waiter->told, 0);
  ASSERT_TRUE(PumpUntil([&] { return waiter->told > 0; }));
  EXPECT_EQ(waiter->told, 1);
  EXPECT_GE(taken_.size(),
            kel::loupe::CoKelLoupeEventMgr::kMaxQueuedItems + 1 - kel::loupe::CoKelLoupeEventMgr::kRoomAgainItems);
  EXPECT_EQ(mgr->ReleaseLogItemSemaphore(), S_OK);  // taken items made room
  ASSERT_TRUE(PumpUntil([&] { return taken_.size() == kel::loupe::CoKelLoupeEventMgr::kMaxQueuedItems + 1; }));
  EXPECT_EQ(DescriptionOf(taken_.back().get()), u"one too many");
  EXPECT_EQ(ErrorLog(), "");
  EXPECT_EQ(mgr->Destroy(), S_OK);
}

TEST_F(ServerObjects, EventManagerSaysWhenItsWindowIsGone) {
  auto window = std::make_unique<ItemWindow>();
  auto mgr = StartedEventMgr(*window);
  window.reset();
  ASSERT_EQ(mgr->AddLogItem(Item(u"orphan").Detach()), S_OK);
  EXPECT_EQ(mgr->ReleaseLogItemSemaphore(), HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_NE(ErrorLog().find("Post WM_RECEIVE_LOGITEM Message"), std::string::npos);
  EXPECT_EQ(mgr->Destroy(), S_OK);
}

TEST_F(ServerObjects, PipeInstanceRefusesBadArgumentsAndAMissingSource) {
  ItemWindow window;
  auto mgr = StartedEventMgr(window);
  auto pipe = Create<IKelLoupePipeInstance>(CLSID_KelLoupePipeInstance);
  kel::Bstr server(u".");
  kel::Bstr name(PipeOf(u"Nobody"));
  EXPECT_EQ(pipe->Create(mgr.get(), nullptr, name.get()), E_INVALIDARG);
  EXPECT_EQ(pipe->Create(mgr.get(), server.get(), nullptr), E_INVALIDARG);
  // The arguments are valid this time, but no source has made this pipe, so opening it fails and
  // the log names the pipe.
  EXPECT_EQ(pipe->Create(mgr.get(), server.get(), name.get()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  std::string log = ErrorLog();
  EXPECT_NE(log.find("\"bstrServer\""), std::string::npos);
  EXPECT_NE(log.find("\"bstrPipeName\""), std::string::npos);
  EXPECT_NE(log.find("Failed to Open pipe"), std::string::npos);
  EXPECT_NE(log.find("KelLoupe_Nobody"), std::string::npos);
  // Stopping succeeds although Create never got a pipe open, and a repeated stop succeeds as well.
  EXPECT_EQ(pipe->StopThread(), S_OK);
  EXPECT_EQ(pipe->StopThread(), S_OK);
  mgr->Destroy();
}

TEST_F(ServerObjects, PipeInstanceFillsAMissingServerAndEndsOnAnEmptyMessage) {
  auto& source = StartSource(u"App");
  ItemWindow window;
  auto mgr = StartedEventMgr(window);
  auto pipe = Create<IKelLoupePipeInstance>(CLSID_KelLoupePipeInstance);
  kel::Bstr server(u"HOST");
  kel::Bstr name(PipeOf(u"App"));
  ASSERT_EQ(pipe->Create(mgr.get(), server.get(), name.get()), S_OK);
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return source.ReaderCount() == 1; }));
  EXPECT_EQ(pipe->Create(mgr.get(), server.get(), name.get()), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(source.ReaderCount(), 1);

  auto nullServer = Item(u"null server");
  auto emptyServer = Item(u"empty server");
  emptyServer->put_Server(kel::Bstr(u"").get());
  ASSERT_EQ(source.Publish(nullServer.get()), S_OK);
  ASSERT_EQ(source.Publish(emptyServer.get()), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return taken_.size() == 2; }));
  const auto& items = taken_;
  kel::Bstr filled, kept;
  items[0]->get_Server(filled.Put());
  items[1]->get_Server(kept.Put());
  EXPECT_EQ(filled.View(), u"HOST");
  ASSERT_TRUE(kept.get());
  EXPECT_EQ(kept.View(), u"");

  // A message of zero bytes is the source's own end of the stream, as the in-process monitor reads it: no
  // failed rebuild. The reader that ended by itself says so last, with the server it fills in.
  ASSERT_EQ(source.Publish(std::span<const BYTE>()), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return taken_.size() == 3; }));
  kel::Bstr why, endServer;
  items[2]->get_Description(why.Put());
  items[2]->get_Server(endServer.Put());
  EXPECT_EQ(why.View(), kel::loupe::kSourceEndedReason);
  EXPECT_EQ(endServer.View(), u"HOST");
  EXPECT_EQ(kel::loupe::EndOfStreamResultOf(items[2].get()), S_OK);
  EXPECT_EQ(ErrorLog().find("Load the KelLoupeLogItem from stream"), std::string::npos);
  EXPECT_NE(ErrorLog().find("The pipe instance reads a pipe already"), std::string::npos);
  EXPECT_EQ(pipe->StopThread(), S_OK);
  mgr->Destroy();
}

// An event manager whose counts are full until a test makes room: it keeps the waiter a waiting reader hands
// it, and tells it only when told to.
class HeldEventMgr final : public kel::com::Object<HeldEventMgr, IKelLoupeEventMgr, IKelLoupeItemRoom> {
 public:
  static std::atomic<bool> full;
  static std::atomic<int> added;
  static std::atomic<int> counts;
  static std::atomic<int> waits;
  static std::atomic<bool> released;
  static std::atomic<bool> usedAfterRelease;
  static std::atomic<DWORD> addedOn;  // the thread of the last AddLogItem
  static ComPtr<IKelLoupeRoomWaiter> waiting;
  static void Reset() {
    full = true;
    added = counts = waits = 0;
    waiting.Reset();
    released = usedAfterRelease = false;
  }
  static void MakeRoom() {
    full = false;
    if (ComPtr<IKelLoupeRoomWaiter> told = std::move(waiting)) told->RoomCame();
  }
  ~HeldEventMgr() override { released = true; }
  HRESULT STDMETHODCALLTYPE Create(LONG_PTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE AddLogItem(IKelLoupeLogItem* item) override {
    ComPtr<IKelLoupeLogItem>::Adopt(item);
    addedOn = GetCurrentThreadId();
    ++added;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReleaseLogItemSemaphore() override {
    if (released) usedAfterRelease = true;
    ++counts;
    return full ? HRESULT_FROM_WIN32(ERROR_TOO_MANY_POSTS) : S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetLogItem(IKelLoupeLogItem** item) override {
    *item = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Destroy() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE TellWhenRoom(IKelLoupeRoomWaiter* waiter) override {
    waiting = ComPtr<IKelLoupeRoomWaiter>::Share(waiter);
    ++waits;
    return S_OK;
  }
};
std::atomic<bool> HeldEventMgr::full{true};
std::atomic<int> HeldEventMgr::added{0};
std::atomic<int> HeldEventMgr::counts{0};
std::atomic<int> HeldEventMgr::waits{0};
std::atomic<bool> HeldEventMgr::released{false};
std::atomic<bool> HeldEventMgr::usedAfterRelease{false};
std::atomic<DWORD> HeldEventMgr::addedOn{0};
ComPtr<IKelLoupeRoomWaiter> HeldEventMgr::waiting;

// A reader of the source App whose event manager is a HeldEventMgr that only the reader holds. The pipe is
// local, so the test thread reads it while it pumps.
class HeldReader : public ServerObjects {
 protected:
  void SetUp() override {
    ServerObjects::SetUp();
    HeldEventMgr::Reset();
    source_ = &StartSource(u"App");
    ComPtr<HeldEventMgr> held;
    ASSERT_EQ(kel::com::MakeObject(&held), S_OK);
    pipe_ = Create<IKelLoupePipeInstance>(CLSID_KelLoupePipeInstance);
    ASSERT_EQ(pipe_->Create(held.get(), kel::Bstr(u"HOST").get(), kel::Bstr(PipeOf(u"App")).get()), S_OK);
    ASSERT_TRUE(kel::testing::WaitUntil([&] { return source_->ReaderCount() == 1; }));
  }
  void TearDown() override {
    pipe_.Reset();
    HeldEventMgr::waiting.Reset();
    ServerObjects::TearDown();
  }
  void Publish(const std::u16string& description) { ASSERT_EQ(source_->Publish(Item(description).get()), S_OK); }

  kel::logsource::LogSource* source_ = nullptr;
  ComPtr<IKelLoupePipeInstance> pipe_;
};

// StopThread lets the event manager go while the reader waits for room in it, and the reader must not touch
// the manager afterwards.
TEST_F(HeldReader, StopThreadEndsTheWaitForRoomAndLetsTheEventManagerGo) {
  Publish(u"no room");
  ASSERT_TRUE(PumpUntil([&] { return HeldEventMgr::waits == 1; }));
  HeldEventMgr::waiting.Reset();  // the manager's own reference only
  EXPECT_EQ(pipe_->StopThread(), S_OK);
  EXPECT_TRUE(HeldEventMgr::released);
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return source_->ReaderCount() == 0; }));
  pipe_.Reset();
  EXPECT_FALSE(HeldEventMgr::usedAfterRelease);
  EXPECT_EQ(ErrorLog(), "");
}

// A local pipe is read by the thread that made the instance, while it pumps: no thread of its own. While the
// counts are full nothing is read: the source's items wait in the pipe, however long that thread pumps, and
// the reader counts again only when the manager says room came, then goes on in order.
TEST_F(HeldReader, ReadsOnItsOwnThreadAndNothingUntilRoomComes) {
  Publish(u"held back");
  ASSERT_TRUE(PumpUntil([&] { return HeldEventMgr::waits == 1; }));
  EXPECT_EQ(HeldEventMgr::addedOn, GetCurrentThreadId());
  Publish(u"next");
  // Once a ping posted after it is handled, the queue was served with the item waiting in the pipe.
  ItemWindow window;
  const int pings = ItemWindow::pings;
  ASSERT_TRUE(PostMessageW(window.hwnd, ItemWindow::kPing, 0, 0));
  ASSERT_TRUE(PumpUntil([&] { return ItemWindow::pings == pings + 1; }));
  EXPECT_EQ(HeldEventMgr::added, 1);
  EXPECT_EQ(HeldEventMgr::counts, 1);
  HeldEventMgr::MakeRoom();
  // The refused count again, then the next item's.
  ASSERT_TRUE(PumpUntil([&] { return HeldEventMgr::added == 2 && HeldEventMgr::counts == 3; }));
  Publish(u"last");
  ASSERT_TRUE(PumpUntil([&] { return HeldEventMgr::added == 3; }));
  EXPECT_EQ(HeldEventMgr::counts, 4);
  EXPECT_EQ(HeldEventMgr::waits, 1);
  EXPECT_EQ(pipe_->StopThread(), S_OK);
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(ServerObjects, ObjectManagerSharesOnePipePerSourceAndClosesItWithTheLastClient) {
  auto& source = StartSource(u"APP");
  ItemWindow window;
  auto mgr = StartedEventMgr(window);
  auto objects = Create<IKelLoupeObjectMgr>(CLSID_KelLoupeObjectMgr);
  kel::Bstr server(u"."), app(u"APP"), other(u"OTHER");
  ASSERT_EQ(objects->Initialize(mgr.get(), server.get(), app.get(), 1), S_OK);
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return source.ReaderCount() == 1; }));
  // Stopping the source makes sharing visible: opening the pipe again would now fail, so the S_OK
  // results below can only come from reusing the first one.
  source.Stop();
  // The second subscriber shares the open pipe: it is not opened again, so the stopped source does not matter.
  ASSERT_EQ(objects->Initialize(mgr.get(), server.get(), app.get(), 2), S_OK);
  ASSERT_EQ(objects->Initialize(mgr.get(), server.get(), app.get(), 1), S_OK);  // the same id twice
  LONG size = 0;
  EXPECT_EQ(objects->GetSize(&size), S_OK);
  // The size counts sources, not subscriptions: three Initialize calls for APP make one entry.
  EXPECT_EQ(size, 1);

  LONG count = 0;
  LONG* ids = nullptr;
  // The ids come back in subscription order with duplicates kept, in an array that the caller must
  // free with CoTaskMemFree.
  ASSERT_EQ(objects->GetClientIDVector(app.get(), &count, &ids), S_OK);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(std::vector<LONG>(ids, ids + count), (std::vector<LONG>{1, 2, 1}));
  CoTaskMemFree(ids);
  // Values the call would not produce by itself, so that an untouched output can be told from a
  // written one.
  count = -5;
  ids = nullptr;
  EXPECT_EQ(objects->GetClientIDVector(other.get(), &count, &ids), S_OK);  // absent: outs untouched
  EXPECT_EQ(count, -5);
  EXPECT_EQ(ids, nullptr);

  // Removing an unknown id, or a client of an unknown source, succeeds and changes nothing.
  EXPECT_EQ(objects->RemoveClient(9, app.get()), S_OK);
  EXPECT_EQ(objects->RemoveClient(1, other.get()), S_OK);
  // The list goes from {1, 2, 1} to {2, 1}, and then to {1} with the next call. The entry
  // therefore still exists at the size check and goes only when the second 1 is removed.
  EXPECT_EQ(objects->RemoveClient(1, app.get()), S_OK);  // the first occurrence only
  EXPECT_EQ(objects->RemoveClient(2, app.get()), S_OK);
  EXPECT_EQ(objects->GetSize(&size), S_OK);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(objects->RemoveClient(1, app.get()), S_OK);
  EXPECT_EQ(objects->GetSize(&size), S_OK);
  EXPECT_EQ(size, 0);
  mgr->Destroy();
}

TEST_F(ServerObjects, ObjectManagerLeavesNoEntryAfterAFailedInitialize) {
  ItemWindow window;
  auto mgr = StartedEventMgr(window);
  auto objects = Create<IKelLoupeObjectMgr>(CLSID_KelLoupeObjectMgr);
  kel::Bstr server(u"."), app(u"APP");
  EXPECT_EQ(objects->Initialize(mgr.get(), server.get(), nullptr, 1), E_INVALIDARG);
  EXPECT_EQ(objects->Initialize(mgr.get(), nullptr, app.get(), 1), E_INVALIDARG);
  // Opening the pipe fails because no source is running yet. The entry for APP must not remain, or
  // a later subscriber would join a source that has no pipe.
  EXPECT_EQ(objects->Initialize(mgr.get(), server.get(), app.get(), 1), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_NE(ErrorLog().find("Creating a PipeInstance for New source"), std::string::npos);
  // Starts at -1 so that the 0 below is known to have been written by the call.
  LONG size = -1;
  EXPECT_EQ(objects->GetSize(&size), S_OK);
  EXPECT_EQ(size, 0);
  auto& source = StartSource(u"APP");
  // The same object manager and the same name work once the source exists: the earlier failure
  // leaves nothing behind that blocks a retry.
  ASSERT_EQ(objects->Initialize(mgr.get(), server.get(), app.get(), 1), S_OK);
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return source.ReaderCount() == 1; }));
  // The last subscriber's departure closes the pipe at once; a later one opens a new pipe and reader.
  ASSERT_EQ(objects->RemoveClient(1, app.get()), S_OK);
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return source.ReaderCount() == 0; }));
  ASSERT_EQ(objects->Initialize(mgr.get(), server.get(), app.get(), 2), S_OK);
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return source.ReaderCount() == 1; }));
  mgr->Destroy();
}

}  // namespace
