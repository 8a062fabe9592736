// A client process of the shared server for its tests (not shipped), behaving as real clients do:
//   kel-server-test-client SOURCE...   Connects to each source of this host, prints "connected ID..." (0 for
//                                      a failed Connect), then serves until killed; it never binds a sink, so
//                                      nothing but its bus connection tells the server when it goes
//   ... --advise                       Advises an events sink that never claims an id, prints "advised", serves
//                                      (a client to stop with SIGSTOP: the server's questions go unanswered)
//   ... --disconnect-inside SOURCE ID  A script's sink, plain IDispatch: claims ID (the id its Connect is to
//                                      get, so that a question before Connect returns finds it), and from
//                                      inside its first item calls Disconnect; prints "connected ID", then
//                                      "disconnected 0xHR", serves
//   ... --use ID                       Calls SetFilter, SendCommand and Disconnect with someone else's ID,
//                                      prints "SetFilter 0xHR SendCommand 0xHR Disconnect 0xHR", exits
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interfaces/KelLoupeEventSink.h"
#include "interfaces/KelLoupeOutOfProcServer.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Text.h"

namespace {

using kel::ComPtr;

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// Answers only IUnknown and IDispatch, as a script's event object does: the server's calls into it wait for
// its answer.
class ScriptSink final : public kel::com::Object<ScriptSink, IDispatch> {
 public:
  IKelLoupeOutOfProcServer* server = nullptr;
  LONG id = 0;
  bool disconnected = false;

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    if (dispid == DISPID_OnGetClientID && result && id != 0) {
      result->vt = VT_I4;
      result->lVal = id;
    } else if (dispid == DISPID_OnReceiveLogItem && !disconnected) {
      disconnected = true;
      std::printf("disconnected 0x%08X\n", Hex(server->Disconnect(id)));
      std::fflush(stdout);
    }
    return S_OK;
  }
};

// An events sink that claims nothing.
class SilentSink final : public kel::loupe::KelLoupeEventSink<SilentSink, DIID__IKelLoupeOutOfProcServerEvents> {
 public:
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return S_OK;
  }
};

HRESULT Advise(IKelLoupeOutOfProcServer* server, IUnknown* sink) {
  ComPtr<IConnectionPointContainer> container;
  HRESULT hr = server->QueryInterface(IID_PPV_ARGS(container.Put()));
  ComPtr<IConnectionPoint> point;
  if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(DIID__IKelLoupeOutOfProcServerEvents, point.Put());
  DWORD cookie = 0;
  if (SUCCEEDED(hr)) hr = point->Advise(sink, &cookie);
  return hr;
}

void Serve() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
}

int Run(IKelLoupeOutOfProcServer* server, int argc, char** argv) {
  const kel::Bstr host(u".");
  if (std::strcmp(argv[1], "--advise") == 0) {
    ComPtr<SilentSink> sink;
    if (FAILED(kel::com::MakeObject(&sink)) || FAILED(Advise(server, sink.get()))) return 1;
    std::printf("advised\n");
    std::fflush(stdout);
    Serve();
    return 0;
  }
  if (std::strcmp(argv[1], "--disconnect-inside") == 0 && argc == 4) {
    ComPtr<ScriptSink> sink;
    if (FAILED(kel::com::MakeObject(&sink)) || FAILED(Advise(server, sink.get()))) return 1;
    sink->server = server;
    sink->id = std::atoi(argv[3]);
    LONG id = 0;
    server->Connect(host.get(), kel::Bstr::FromUtf8(argv[2]).get(), &id);
    sink->id = id;
    std::printf("connected %d\n", static_cast<int>(id));
    std::fflush(stdout);
    Serve();
    return 0;
  }
  if (std::strcmp(argv[1], "--use") == 0 && argc == 3) {
    const LONG id = std::atoi(argv[2]);
    const HRESULT filtered = server->SetFilter(id, kel::Bstr(u"Sev=3").get());
    kel::Bstr reply;
    const HRESULT commanded = server->SendCommand(id, 0, kel::Bstr(u"ping").get(), reply.Put());
    const HRESULT disconnected = server->Disconnect(id);
    std::printf("SetFilter 0x%08X SendCommand 0x%08X Disconnect 0x%08X\n", Hex(filtered), Hex(commanded),
                Hex(disconnected));
    return 0;
  }
  std::printf("connected");
  for (int i = 1; i < argc; ++i) {
    LONG id = 0;
    server->Connect(host.get(), kel::Bstr::FromUtf8(argv[i]).get(), &id);
    std::printf(" %d", static_cast<int>(id));
  }
  std::printf("\n");
  std::fflush(stdout);
  Serve();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  int status = 1;
  {
    ComPtr<IKelLoupeOutOfProcServer> server;
    HRESULT hr = CoCreateInstance(CLSID_KelLoupeOutOfProcServer, nullptr, CLSCTX_LOCAL_SERVER,
                                  IID_PPV_ARGS(server.Put()));
    if (FAILED(hr)) {
      std::printf("hr=0x%08X %s\n", Hex(hr), kel::ToUtf8(kel::com::LastActivationMessage()).c_str());
    } else {
      status = Run(server.get(), argc, argv);
    }
  }
  CoUninitialize();
  return status;
}
