#pragma once
// Keeps the thread's error object across clean-up work after a failure: every method called during the
// clean-up drops the thread's error object on entry, and the saver puts the first one back.
//
//   if (FAILED(hr)) {
//     KelErrorInfoSaver saver;   // takes the first error object
//     Undo();                    // may fail and report its own error to the log
//   }                            // the first error object is back on the thread
#include "platform/com/ComPtr.h"
#include "platform/com/ErrorInfo.h"

namespace kel {

class KelErrorInfoSaver {
 public:
  KelErrorInfoSaver() { GetErrorInfo(0, saved_.Put()); }
  ~KelErrorInfoSaver() {
    if (saved_) SetErrorInfo(0, saved_.get());
  }
  KelErrorInfoSaver(const KelErrorInfoSaver&) = delete;
  KelErrorInfoSaver& operator=(const KelErrorInfoSaver&) = delete;

 private:
  ComPtr<IErrorInfo> saved_;
};

}  // namespace kel
