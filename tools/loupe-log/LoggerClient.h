#pragma once
// LoupeLogger.LoupeLogger as a script reaches it: created by ProgID for the local-server context (the bus
// starts the server on demand) and called late bound through IDispatch, the method's name looked up once.
#include <string>

#include "platform/com/ComPtr.h"
#include "platform/com/Dispatch.h"
#include "tools/loupe-log/LogCommand.h"

namespace kel::tools {

class LoggerClient {
 public:
  // Creates the logger and finds the method's DISPID; for an item call, makes the log item (KelLoupe.LogItem,
  // in process) once. The failure's HRESULT, with *what naming the step and *detail the activation's own
  // message (which names the bus address tried, for instance), when there is one.
  HRESULT Create(const LogCommand& command, std::string* what, std::string* detail);

  // One call. The method's HRESULT (S_FALSE: LogItem logged nothing); *why holds the error object's text or
  // the exception's description when the call failed.
  HRESULT Call(const LogCommand& command, std::string* why);

 private:
  ComPtr<IDispatch> logger_;
  DISPID method_ = DISPID_UNKNOWN;
  ComPtr<IDispatch> item_;
};

}  // namespace kel::tools
