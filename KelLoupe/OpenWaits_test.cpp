#include "KelLoupe/OpenWaits.h"

#include <gtest/gtest.h>

#include "platform/win/WinError.h"

namespace {

using kel::loupe::OpenWaits;

constexpr HRESULT kMissing = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
constexpr HRESULT kBusy = HRESULT_FROM_WIN32(ERROR_PIPE_BUSY);

TEST(OpenWaits, AWaitIsOneRecordWhateverItsTriesAnOpenOrAGapOrAnotherFailureStartsTheNext) {
  OpenWaits waits;
  // Twenty tries a second for ten seconds: the first is told.
  EXPECT_TRUE(waits.Failed(u"App", kMissing, 1000));
  for (ULONGLONG t = 1050; t < 11000; t += 50) ASSERT_FALSE(waits.Failed(u"App", kMissing, t)) << t;
  EXPECT_TRUE(waits.Failed(u"Other", kMissing, 11000));  // each input waits on its own
  EXPECT_TRUE(waits.Failed(u"App", kBusy, 11050));       // something else went wrong
  EXPECT_FALSE(waits.Failed(u"App", kBusy, 11100));
  waits.Opened(u"App");
  EXPECT_TRUE(waits.Failed(u"App", kBusy, 11150));  // the source came and went: a new wait
  EXPECT_TRUE(waits.Failed(u"App", kBusy, 11150 + OpenWaits::kRetryGapMs + 1));  // a try long after the last
  EXPECT_FALSE(waits.Failed(u"App", kBusy, 11150 + 2 * OpenWaits::kRetryGapMs));
}

}  // namespace
