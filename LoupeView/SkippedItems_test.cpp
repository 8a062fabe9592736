// A viewer that falls behind: the source skips items for it and says so with a status message, which the
// viewer shows in its Status panel and keeps out of the list. The source runs in this process, so the test
// knows when it has skipped.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTableView>

#include "LoupeView/PlatformBridge.h"
#include "LoupeView/ViewerTestSupport.h"
#include "LoupeView/frmMain.h"
#include "outside/KelLoupeLogItem/CoKelLoupeLogItem.h"
#include "outside/LogSource/LogSource.h"
#include "platform/com/Bstr.h"
#include "platform/testing/Components.h"

namespace kel::view {
namespace {

class SlowViewer : public testing::ViewerTest {
 protected:
  void Publish(const char16_t* description) {
    ComPtr<kel::logitem::CoKelLoupeLogItem> item;
    ASSERT_EQ(kel::com::MakeObject(&item), S_OK);
    item->put_Description(kel::Bstr(description).get());
    ASSERT_EQ(source_->Publish(static_cast<IKelLoupeLogItem*>(item.get())), S_OK);
  }
  QStringList Descriptions() const {
    QStringList out;
    for (int row = 0; row < window_->List()->model()->rowCount(); ++row) {
      out.append(window_->List()->model()->index(row, 1).data().toString());
    }
    return out;
  }

  GuiApartment apartment_;
  MessagePump pump_;
  std::unique_ptr<kel::logsource::LogSource> source_;
  std::unique_ptr<frmMain> window_;
};

TEST_F(SlowViewer, SkippedItemsAreToldInTheStatusPanelAndNotListed) {
  kel::testing::RegisterKitComponents({"libKelLoupe.so"});
  kel::logsource::LogSourceOptions options;
  options.source = u"Slow";
  options.readerQueue = 4;
  options.warn = [](const std::string&) {};
  source_ = std::make_unique<kel::logsource::LogSource>(std::move(options));
  ASSERT_EQ(source_->Start(), S_OK);
  window_ = std::make_unique<frmMain>();
  ResetData(&window_->State().config);
  window_->State().config.server = QStringLiteral(".");
  window_->State().config.source = QStringLiteral("Slow");
  ASSERT_TRUE(window_->StartMonitoring());
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return source_->ReaderCount() > 0; }));

  // The window's thread does not pump meanwhile: the monitor's queue and the pipe fill up, and then the
  // source's queue for this reader.
  for (int i = 0; i < 100000 && source_->Stats().skippedItems == 0; ++i) Publish(u"filler");
  ASSERT_GT(source_->Stats().skippedItems, 0u);

  auto* status = window_->findChild<QLabel*>(QStringLiteral("panelStatus"));
  ASSERT_TRUE(testing::PumpQtUntil([&] {
    Publish(u"sentinel");
    window_->FlushList();
    return status->text().startsWith(QStringLiteral("Skipped ")) && Descriptions().contains(QStringLiteral("sentinel"));
  })) << status->text().toStdString();
  EXPECT_TRUE(status->text().contains(QStringLiteral(" items"))) << status->text().toStdString();
  for (const QString& description : Descriptions()) EXPECT_FALSE(description.startsWith(QStringLiteral("Skipped")));
  window_->StopMonitoring();
}

}  // namespace
}  // namespace kel::view
