// A client process of the shared server for its tests (not shipped), written the way a plain client of the
// server's documented order is: on one thread, Advise an events sink, Connect, and answer OnGetClientID with
// the id Connect returned (nothing before it has). It never waits for the id in its sink.
//   kel-server-ordered-client CLIENTS SOURCE   CLIENTS threads do that at once, each its own client of the
//                                              server; each waits up to 10 s for a first item. Prints
//                                              "received K of CLIENTS" and exits 0 when every one got one.
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "interfaces/KelLoupeEventSink.h"
#include "interfaces/KelLoupeOutOfProcServer.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Text.h"
#include "platform/win/Time.h"

namespace {

constexpr ULONGLONG kFirstItemWaitMs = 10000;

// Lives on its client's thread only: the server's calls come in while that thread pumps.
class Sink final : public kel::loupe::KelLoupeEventSink<Sink, DIID__IKelLoupeOutOfProcServerEvents> {
 public:
  LONG id = 0;  // set once Connect has returned
  int items = 0;

  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    if (dispid == DISPID_OnReceiveLogItem) {
      ++items;
      return S_OK;
    }
    if (dispid == DISPID_OnGetClientID) {
      if (result && id) {
        result->vt = VT_I4;
        result->lVal = id;
      }
      return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }
};

bool RunClient(const std::u16string& source, int number) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  bool received = false;
  {
    kel::ComPtr<IKelLoupeOutOfProcServer> server;
    kel::ComPtr<IConnectionPointContainer> container;
    kel::ComPtr<IConnectionPoint> point;
    kel::ComPtr<Sink> sink;
    DWORD cookie = 0;
    LONG id = 0;
    HRESULT hr = CoCreateInstance(CLSID_KelLoupeOutOfProcServer, nullptr, CLSCTX_LOCAL_SERVER,
                                  IID_PPV_ARGS(server.Put()));
    if (SUCCEEDED(hr)) hr = server->QueryInterface(IID_PPV_ARGS(container.Put()));
    if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(DIID__IKelLoupeOutOfProcServerEvents, point.Put());
    if (SUCCEEDED(hr)) hr = kel::com::MakeObject(&sink);
    if (SUCCEEDED(hr)) hr = point->Advise(static_cast<IDispatch*>(sink.get()), &cookie);
    if (SUCCEEDED(hr)) hr = server->Connect(kel::Bstr(u".").get(), kel::Bstr(source).get(), &id);
    if (FAILED(hr)) {
      std::printf("client %d: 0x%08X %s\n", number, static_cast<unsigned>(hr),
                  kel::ToUtf8(kel::com::LastActivationMessage()).c_str());
    } else {
      sink->id = id;
      const ULONGLONG until = GetTickCount64() + kFirstItemWaitMs;
      while (sink->items == 0 && GetTickCount64() < until) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      }
      received = sink->items > 0;
      if (!received) std::printf("client %d (id %d): no item\n", number, static_cast<int>(id));
      server->Disconnect(id);
      point->Unadvise(cookie);
    }
  }
  CoUninitialize();
  return received;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int clients = std::atoi(argv[1]);
  const std::u16string source = kel::ToUtf16(argv[2]);
  std::vector<char> received(clients, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) threads.emplace_back([&, i] { received[i] = RunClient(source, i); });
  int count = 0;
  for (int i = 0; i < clients; ++i) {
    threads[i].join();
    count += received[i];
  }
  std::printf("received %d of %d\n", count, clients);
  return count == clients ? 0 : 1;
}
