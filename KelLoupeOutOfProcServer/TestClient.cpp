// A client process of the shared server for its tests (not shipped): one that subscribes and never binds a
// sink, so that nothing but its bus connection tells the server when it goes.
//   kel-server-test-client SOURCE...   Connects to each source of this host, prints "connected ID..." (0 for
//                                      a failed Connect), then serves until killed
#include <cstdio>

#include "interfaces/KelLoupeOutOfProcServer.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Text.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  kel::ComPtr<IKelLoupeOutOfProcServer> server;
  HRESULT hr = CoCreateInstance(CLSID_KelLoupeOutOfProcServer, nullptr, CLSCTX_LOCAL_SERVER,
                                IID_PPV_ARGS(server.Put()));
  if (FAILED(hr)) {
    std::printf("hr=0x%08X %s\n", static_cast<unsigned>(hr), kel::ToUtf8(kel::com::LastActivationMessage()).c_str());
    return 1;
  }
  std::printf("connected");
  for (int i = 1; i < argc; ++i) {
    LONG id = 0;
    server->Connect(kel::Bstr(u".").get(), kel::Bstr::FromUtf8(argv[i]).get(), &id);
    std::printf(" %d", static_cast<int>(id));
  }
  std::printf("\n");
  std::fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  server.Reset();
  CoUninitialize();
  return 0;
}
