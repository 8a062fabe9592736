// A second client process for the bus tests (not shipped).
//   kel-bus-test-client hold      takes a token from the hub, prints "ready", then serves until killed
//   kel-bus-test-client note TEXT sets the hub's note and prints "done"
//   kel-bus-test-client pid       prints the server's pid, or the failure as "hr=0x........"
//   kel-bus-test-client listen    advises a sink that takes the hub's events, prints "ready", then serves
//                                 until killed
//   kel-bus-test-client kept      takes the object the hub keeps (an IKelBusTestCallback), prints "got"; once a
//                                 line comes on its standard input it calls it with 21 and prints
//                                 "call=RESULT hr=HRESULT"
//   kel-bus-test-client leave [on-call]
//                                 serves the hub's class itself (making doublers: IKelBusTestCallback::Call
//                                 gives n * 2), prints "serving"; once a line comes on its standard input it
//                                 stops serving and prints "stopped", waits (on-call) for the next call to
//                                 arrive, then revokes the class, prints "revoked" and ends: a server leaving
#include <poll.h>

#include <cstdio>
#include <cstring>

#include "platform/bus/testserver/BusTestInterfaces.h"
#include "platform/bus/testserver/CountingSink.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassFactoryImpl.h"
#include "platform/com/DispatchImpl.h"
#include "platform/com/ComPtr.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Text.h"

namespace {

class Doubler final : public kel::com::Object<Doubler, kel::com::DispatchImpl<Doubler, IKelBusTestCallback>> {
 public:
  static const kel::com::TypeLibraryDescription& TypeLibrary() { return BusTestTypeLibrary(); }
  HRESULT STDMETHODCALLTYPE Call(LONG n, LONG* result) override {
    *result = n * 2;
    return S_OK;
  }
};

bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

int Leave(bool onCall) {
  kel::ComPtr<IClassFactory> factory;
  kel::com::CreateObject<kel::com::ClassFactory<Doubler>>(nullptr, IID_PPV_ARGS(factory.Put()));
  DWORD cookie = 0;
  HRESULT hr = CoRegisterClassObject(CLSID_KelBusTestHub, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  std::printf(SUCCEEDED(hr) ? "serving\n" : "hr=0x%08X\n", static_cast<unsigned>(hr));
  std::fflush(stdout);
  if (FAILED(hr)) return 1;
  while (!Readable(0, 0)) kel::win::ServeIncoming(10);
  std::printf("stopped\n");
  std::fflush(stdout);
  if (onCall && !Readable(kel::win::GetQueueEventFd(), 10000)) return 1;  // the call is here, not served
  hr = CoRevokeClassObject(cookie);
  std::printf("revoked %08X\n", static_cast<unsigned>(hr));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (std::strcmp(argv[1], "leave") == 0) return Leave(argc > 2 && std::strcmp(argv[2], "on-call") == 0);
  kel::ComPtr<IKelBusTestHub> hub;
  HRESULT hr = CoCreateInstance(CLSID_KelBusTestHub, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(hub.Put()));
  LONG pid = 0;
  if (SUCCEEDED(hr)) hr = hub->get_Pid(&pid);
  if (FAILED(hr)) {
    std::printf("hr=0x%08X %s\n", static_cast<unsigned>(hr), kel::ToUtf8(kel::com::LastActivationMessage()).c_str());
    return 1;
  }
  if (std::strcmp(argv[1], "pid") == 0) {
    std::printf("pid=%d\n", static_cast<int>(pid));
  } else if (std::strcmp(argv[1], "note") == 0 && argc > 2) {
    kel::Bstr text = kel::Bstr::FromUtf8(argv[2]);
    hr = hub->put_Note(text.get());
    std::printf(SUCCEEDED(hr) ? "done\n" : "hr=0x%08X\n", static_cast<unsigned>(hr));
  } else if (std::strcmp(argv[1], "kept") == 0) {
    kel::ComPtr<IDispatch> kept;
    kel::ComPtr<IKelBusTestCallback> callback;
    hr = hub->get_Kept(kept.Put());
    if (SUCCEEDED(hr)) hr = kept ? kept.As(&callback) : E_POINTER;
    std::printf("got %08X\n", static_cast<unsigned>(hr));
    std::fflush(stdout);
    char line[16];
    if (SUCCEEDED(hr) && std::fgets(line, sizeof line, stdin)) {
      LONG result = 0;
      hr = callback->Call(21, &result);
      std::printf("call=%d hr=%08X\n", static_cast<int>(result), static_cast<unsigned>(hr));
    }
  } else if (std::strcmp(argv[1], "listen") == 0) {
    static CountingSink sink;
    kel::ComPtr<IConnectionPointContainer> container;
    kel::ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    hr = hub->QueryInterface(IID_PPV_ARGS(container.Put()));
    if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(DIID__IKelBusTestEvents, point.Put());
    if (SUCCEEDED(hr)) hr = point->Advise(&sink, &cookie);
    std::printf("ready %08X\n", static_cast<unsigned>(hr));
    std::fflush(stdout);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  } else if (std::strcmp(argv[1], "hold") == 0) {
    kel::ComPtr<IDispatch> token;
    hr = hub->NewToken(token.Put());
    std::printf("ready %08X\n", static_cast<unsigned>(hr));
    std::fflush(stdout);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  }
  std::fflush(stdout);
  hub.Reset();
  CoUninitialize();
  return SUCCEEDED(hr) ? 0 : 1;
}
