#pragma once
// An in-process stand-in for the service manager's error log, registered as CLSID_KelServiceManager for the
// life of the object, that keeps the records it is given.
#include <vector>

#include "platform/com/ComPtr.h"
#include "common/TestSupport.h"
#include "interfaces/KelServiceManager.h"

namespace kel::test {

class FakeErrorLog {
 public:
  FakeErrorLog();
  ~FakeErrorLog();
  FakeErrorLog(const FakeErrorLog&) = delete;
  FakeErrorLog& operator=(const FakeErrorLog&) = delete;

  const std::vector<ErrorView>& Records() const;

 private:
  DWORD cookie_ = 0;
};

}  // namespace kel::test
