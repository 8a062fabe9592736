#pragma once
// KelLoupe.Poll as a script reaches it: created by ProgID, every member called late bound through IDispatch
// (names looked up once); only SendCommand goes through the vtable, to keep a failed command's reply.
// Items come back as IKelLoupeLogItem.
#include <map>
#include <string>
#include <vector>

#include "platform/com/ComPtr.h"
#include "platform/com/Dispatch.h"
#include "interfaces/KelLoupeLogItem.h"

namespace kel::tools {

class PollClient {
 public:
  // CLSIDFromProgID("KelLoupe.Poll") and CoCreateInstance; the activation failure otherwise.
  HRESULT Create();

  HRESULT Connect(const std::u16string& server, const std::u16string& source, LONG inProcess);
  HRESULT Disconnect();
  // The monitor opens the pipe in this process, where the tool asks about it itself.
  const std::string& PipeProblem() const {
    static const std::string none;
    return none;
  }
  HRESULT WaitForLogItem(LONG ms, bool* ready);
  HRESULT PollLogItem(ComPtr<IKelLoupeLogItem>* item);
  HRESULT SetFilter(const std::u16string& filter);
  HRESULT SendCommand(LONG command, const std::u16string& text, std::u16string* reply);

 private:
  // args in declaration order; result may be null.
  HRESULT Call(const char16_t* name, WORD flags, std::vector<kel::Variant> args, VARIANT* result);

  ComPtr<IDispatch> poll_;
  std::map<std::u16string, DISPID> ids_;
};

}  // namespace kel::tools
