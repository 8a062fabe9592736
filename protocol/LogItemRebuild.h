#pragma once
// Rebuilding one data-pipe message into a log item: a stream buffer over the bytes, then the object loader.
// The class id at the front of the message picks the class, so only classes registered as log item classes
// (HKCR\KelLoupe\LogItemClasses\{clsid}) are loaded: anything else fails like a failed load and nothing of
// that class is created.
#include <cstddef>
#include <vector>

#include "platform/com/Activation.h"
#include "platform/com/ComPtr.h"
#include "common/ErrorSite.h"
#include "common/KelErrorContext.h"
#include "interfaces/KelLoupeLogItem.h"
#include "interfaces/KelStreamBuffer.h"

namespace kel::loupe {

// The rebuild of one reader's messages, on that reader's thread only. It keeps one stream buffer, handed each
// message in turn, and the class object of each log item class it has met, so a message costs no activation.
// Both are looked up again once Refresh finds that the registry (any process's change) or the classes
// registered in this process have changed: a reader calls Refresh after every read, before rebuilding what
// the read returned, so a class registered or unregistered before a message was read is in force for it.
class LogItemRebuilder {
 public:
  LogItemRebuilder();
  LogItemRebuilder(const LogItemRebuilder&) = delete;
  LogItemRebuilder& operator=(const LogItemRebuilder&) = delete;

  void Refresh();
  // Raises the kit's error (inside a method frame) on failure; the caller owns the one reference returned.
  // The stream buffer lets go of the bytes before this returns.
  ComPtr<IKelLoupeLogItem> Rebuild(const KelErrorContext& ctx, const BYTE* bytes, std::size_t count,
                                   KelSite site = {});

 private:
  struct LogItemClass {
    CLSID clsid;
    ComPtr<IClassFactory> factory;
  };
  void MakeStreamBuffer(const KelErrorContext& ctx, const KelSite& site);
  IClassFactory* FactoryOf(const KelErrorContext& ctx, REFCLSID clsid, const KelSite& site);

  kel::com::ActivationState state_;  // what the two below were found under
  ComPtr<IKelStreamBuffer> buffer_;
  ComPtr<IStream> stream_;
  std::vector<LogItemClass> classes_;
};

// One message on its own, through a rebuilder of its own (a fresh stream buffer and class look-up).
ComPtr<IKelLoupeLogItem> RebuildLogItem(const KelErrorContext& ctx, const BYTE* bytes, std::size_t count,
                                        KelSite site = {});

// Whether the class is registered as a log item class (cached per registry generation).
bool IsLogItemClass(REFCLSID clsid);

// The recorded stream file: one 1024-byte block per data-pipe read, the message then zeros.
inline constexpr std::size_t kRecordBlockBytes = 1024;

}  // namespace kel::loupe
