#include "KelLoupeOutOfProcServer/CommandExchange.h"

#include <memory>
#include <optional>

#include "protocol/SendCommand.h"
#include "platform/win/Event.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Thread.h"
#include "platform/win/UniqueHandle.h"
#include "platform/win/Wait.h"

namespace kel::loupe {
namespace {

constexpr DWORD kServeSliceMs = 10;

struct Exchange {
  std::u16string server;
  std::u16string source;
  LONG command = 0;
  kel::Bstr text;
  bool textIsNull = false;
  kel::win::UniqueHandle done;  // manual reset
  HRESULT result = E_FAIL;
  kel::Bstr reply;
  bool replied = false;

  void Run() {
    BSTR out = nullptr;
    result = SendCommand(server, source, RequestFormat::Spaced, command, textIsNull ? nullptr : text.get(), &out);
    replied = out != nullptr;
    reply = kel::Bstr::Adopt(out);
    SetEvent(done.get());
  }
};

unsigned WINAPI ExchangeThread(void* param) {
  std::unique_ptr<std::shared_ptr<Exchange>> start(static_cast<std::shared_ptr<Exchange>*>(param));
  std::shared_ptr<Exchange> exchange = std::move(*start);
  exchange->Run();
  return 0;
}

// Until done is signalled: serves incoming calls, and posted messages too when asked; a WM_QUIT met on the
// way is posted again for the outer loop.
void ServeUntil(HANDLE done, bool servePosted) {
  std::optional<int> quit;
  while (WaitForSingleObject(done, 0) == WAIT_TIMEOUT) {
    if (!servePosted || quit) {
      kel::win::ServeIncoming(kServeSliceMs);
      continue;
    }
    if (MsgWaitForMultipleObjects(1, &done, FALSE, INFINITE, QS_ALLINPUT) == WAIT_OBJECT_0) break;
    MSG msg;
    while (!quit && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        quit = static_cast<int>(msg.wParam);
      } else {
        DispatchMessageW(&msg);
      }
    }
  }
  if (quit) PostQuitMessage(*quit);
}

}  // namespace

HRESULT SendCommandServing(std::u16string server, std::u16string source, LONG lCommand, BSTR bstrCommand,
                           BSTR* pbstrReply, bool servePosted) {
  auto exchange = std::make_shared<Exchange>();
  exchange->server = std::move(server);
  exchange->source = std::move(source);
  exchange->command = lCommand;
  exchange->textIsNull = bstrCommand == nullptr;
  if (bstrCommand) exchange->text = kel::Bstr(std::u16string_view(bstrCommand, SysStringLen(bstrCommand)));
  exchange->done.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!exchange->done) return SendCommand(exchange->server, exchange->source, RequestFormat::Spaced, lCommand,
                                          bstrCommand, pbstrReply);
  auto start = std::make_unique<std::shared_ptr<Exchange>>(exchange);
  unsigned id = 0;
  kel::win::UniqueHandle thread(
      reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &ExchangeThread, start.get(), 0, &id)));
  if (thread) {
    start.release();  // the thread owns it now
    ServeUntil(exchange->done.get(), servePosted);
  } else {
    exchange->Run();
  }
  if (exchange->replied && pbstrReply) *pbstrReply = exchange->reply.Detach();
  return exchange->result;
}

}  // namespace kel::loupe
