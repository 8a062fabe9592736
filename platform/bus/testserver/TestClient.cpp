// A second client process for the bus tests (not shipped).
//   kel-bus-test-client hold      takes a token from the hub, prints "ready", then serves until killed
//   kel-bus-test-client note TEXT sets the hub's note and prints "done"
//   kel-bus-test-client pid       prints the server's pid, or the failure as "hr=0x........"
#include <cstdio>
#include <cstring>

#include "platform/bus/testserver/BusTestInterfaces.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Text.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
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
