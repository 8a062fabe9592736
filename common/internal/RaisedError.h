#pragma once
// The exception that carries a raised error object (one reference) to the method frame.
#include <utility>

#include "platform/com/ComPtr.h"
#include "interfaces/KelErrorInfo.h"

namespace kel {

class RaisedError {
 public:
  explicit RaisedError(ComPtr<IKelErrorInfo> error) noexcept : error_(std::move(error)) {}
  IKelErrorInfo* Get() const noexcept { return error_.get(); }
  ComPtr<IKelErrorInfo> Take() noexcept { return std::move(error_); }

 private:
  ComPtr<IKelErrorInfo> error_;
};

}  // namespace kel
