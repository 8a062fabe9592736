#pragma once
// Rebuilding one data-pipe message into a log item: a fresh stream buffer over the bytes, then the object
// loader. The class id at the front of the message picks the class, so only classes registered as log item
// classes (HKCR\KelLoupe\LogItemClasses\{clsid}) are loaded: anything else fails like a failed load and
// nothing of that class is created.
#include <cstddef>

#include "platform/com/ComPtr.h"
#include "common/ErrorSite.h"
#include "common/KelErrorContext.h"
#include "interfaces/KelLoupeLogItem.h"

namespace kel::loupe {

// Raises the kit's error (inside a method frame) on failure; the caller owns the one reference returned.
ComPtr<IKelLoupeLogItem> RebuildLogItem(const KelErrorContext& ctx, const BYTE* bytes, std::size_t count,
                                        KelSite site = {});

// Whether the class is registered as a log item class (cached per registry generation).
bool IsLogItemClass(REFCLSID clsid);

// The recorded stream file: one 1024-byte block per data-pipe read, the message then zeros.
inline constexpr std::size_t kRecordBlockBytes = 1024;

}  // namespace kel::loupe
