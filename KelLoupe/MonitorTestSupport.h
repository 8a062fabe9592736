#pragma once
// What the monitor's tests share: a sink that records what it is told, a message pump with a deadline for
// the test thread's apartment, log items to publish, and binding by display name.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "platform/com/ComPtr.h"
#include "platform/com/Dispatch.h"
#include "platform/com/Moniker.h"
#include "platform/com/Object.h"
#include "interfaces/KelLoupe.h"
#include "interfaces/KelLoupeEventSink.h"
#include "interfaces/KelLoupeLogItem.h"
#include "outside/LogSource/LogSource.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/testing/PumpMessages.h"

namespace kel::loupe::testing {

class RecordingSink final : public KelLoupeEventSink<RecordingSink> {
 public:

  // What OnGetFilter answers (VT_EMPTY by default).
  kel::Variant filterAnswer;
  HRESULT filterResult = S_OK;
  int filterCalls = 0;
  std::vector<ComPtr<IKelLoupeLogItem>> items;
  std::vector<std::u16string> statusMessages;
  std::vector<std::size_t> statusAfter;  // for each status message, how many items had come before it
  std::function<void(IKelLoupeLogItem*)> onItem;  // runs inside OnReceiveLogItem

  std::vector<std::u16string> Descriptions() const;

  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                   UINT*) override;
};

ComPtr<RecordingSink> NewSink();

struct ItemSpec;

// A test on this thread's single-threaded apartment, in a private world with the kit registered, fed by a
// log source in this process on real pipes: the test decides exactly what goes down the data pipe.
class LiveSourceTest : public ::testing::Test {
 protected:
  // The component libraries to register besides the kit's common ones.
  explicit LiveSourceTest(std::vector<const char*> components) : components_(std::move(components)) {}
  void SetUp() override;
  void TearDown() override;

  // Silent for a flood: the source's "Skipped N items" warnings would fill the test's output.
  enum class Warnings { Shown, Silent };
  kel::logsource::LogSource& StartSource(const std::u16string& name = u"App", Warnings warnings = Warnings::Shown);
  kel::logsource::LogSource& StartSource(kel::logsource::LogSourceOptions options);
  bool WaitForReader();
  void Publish(const ItemSpec& wanted);

  kel::testing::PrivateWorld world_;
  std::unique_ptr<kel::logsource::LogSource> source_;

 private:
  std::vector<const char*> components_;
};

using kel::testing::PumpUntil;

// The threads of this process, from /proc.
std::size_t ThreadCount();

// The windows a thread owns: a monitor's hidden window is the only one these tests' threads make.
std::size_t WindowCount(DWORD threadId);

// MkParseDisplayName + BindToObject for IKelLoupe.
HRESULT Bind(const std::u16string& displayName, ComPtr<IKelLoupe>* monitor);

// Advises the sink on the monitor's connection point; returns the cookie (0 on failure, with a test failure).
DWORD Advise(IKelLoupe* monitor, IUnknown* sink);
HRESULT Unadvise(IKelLoupe* monitor, DWORD cookie);

struct ItemSpec {
  std::u16string description;
  SHORT severity = 1;
  SHORT category = 1;
  SHORT code = 1;
  LONG code32 = 0;
};
ComPtr<IKelLoupeLogItem> MakeItem(const ItemSpec& wanted);
// The data-pipe message of an item (class id + persisted data).
std::vector<BYTE> MessageOf(IKelLoupeLogItem* item);

std::u16string DescriptionOf(IKelLoupeLogItem* item);

// The Skipped count of a "Skipped N items" status item (checking its code and text); nullopt for any other.
std::optional<std::uint64_t> SkippedCountOf(IKelLoupeLogItem* item);

// Follows a stream of items described by their number ("0", "1", ...) with skipped-items status items in it:
// every item must be the next number, and a status item moves the next number on by exactly its count.
struct NumberedStream {
  std::uint64_t next = 0;
  std::uint64_t received = 0;
  std::uint64_t skipped = 0;
  // The item's number, or nullopt for a status item; a test failure when it is not the one expected.
  std::optional<std::uint64_t> Follow(IKelLoupeLogItem* item);
};

}  // namespace kel::loupe::testing
