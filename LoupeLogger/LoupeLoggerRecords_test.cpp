// The logger's records on their way to the monitors: its object, the real service manager started under the
// logger's key as the executable starts it, and a real monitor watching the source LoupeLogger.
#include <gtest/gtest.h>

#include "LoupeLogger/CoLoupeLogger.h"
#include "common/StatusCallback.h"
#include "interfaces/KelServiceManager.h"
#include "outside/KelLoupeLogItem/CoKelLoupeLogItem.h"
#include "outside/KelServiceManager/PublishTestSupport.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/Variant.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateWorld.h"

namespace kel::logger {
namespace {

using test::DescriptionOf;
using test::ParametersOf;
using test::TextOf;
using Parameters = std::vector<std::pair<std::u16string, std::u16string>>;

struct ItemFields {
  SHORT severity = 0, category = 0, code = 0;
  LONG code32 = 0, result = 0;
  std::u16string function, description, iid, clsid, server, source;
};

ItemFields FieldsOf(IKelLoupeLogItem* item) {
  ItemFields f;
  item->get_Severity(&f.severity);
  item->get_Category(&f.category);
  item->get_Code(&f.code);
  item->get_Code32(&f.code32);
  item->get_ResultCode(&f.result);
  f.function = TextOf(item, &IKelLoupeLogItem::get_FunctionName);
  f.description = DescriptionOf(item);
  f.iid = TextOf(item, &IKelLoupeLogItem::get_IID);
  f.clsid = TextOf(item, &IKelLoupeLogItem::get_CLSID);
  f.server = TextOf(item, &IKelLoupeLogItem::get_Server);
  f.source = TextOf(item, &IKelLoupeLogItem::get_Source);
  return f;
}

class LoggerRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    testing::RegisterKitComponents({"libKelLoupe.so", "libKelLoupePoll.so"});
    ASSERT_EQ(com::MakeObject(&callback_, CLSID_KelLoupeLogger), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_KelServiceManager, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(manager_.Put())),
              S_OK);
    Bstr key(kLoupeLoggerServiceKey);
    ASSERT_EQ(manager_->Initialize(callback_.get(), key.get()), S_OK);
    ASSERT_EQ(manager_->Start(), S_OK);
    ASSERT_EQ(com::CreateObject<CoLoupeLogger>(nullptr, IID_PPV_ARGS(logger_.Put())), S_OK);
    ASSERT_EQ(watcher_.Connect(u"LoupeLogger"), S_OK);
    ASSERT_TRUE(watcher_.Synchronize([this](const std::u16string& text) { logger_->LogMessage(Bstr(text).get()); }));
  }
  void TearDown() override {
    logger_.Reset();
    if (manager_) {
      manager_->Stop();
      manager_->Terminate();
    }
    manager_.Reset();
    callback_.Reset();
    CoUninitialize();
  }
  std::vector<ComPtr<IKelLoupeLogItem>> UntilSentinel() {
    logger_->LogMessage(Bstr(u"sentinel").get());
    return watcher_.Until(u"sentinel");
  }

  testing::PrivateWorld world_;
  ComPtr<StatusCallback> callback_;
  ComPtr<IKelServiceManager> manager_;
  ComPtr<IKelLoupeLogger> logger_;
  test::SourceWatcher watcher_;
};

TEST_F(LoggerRecords, EachCallArrivesAsOneItemWithTheDocumentedMapping) {
  const std::u16string loggerClass = GuidToString(CLSID_KelLoupeLogger);
  const std::u16string loggerInterface = GuidToString(IID_IKelLoupeLogger);
  ASSERT_EQ(logger_->LogMessage(nullptr), S_OK);
  ASSERT_EQ(logger_->LogMsgParam(5, Bstr(u"M").get(), Bstr(u"P").get()), S_OK);

  ComPtr<logitem::CoKelLoupeLogItem> item;
  ASSERT_EQ(com::MakeObject(&item), S_OK);
  item->put_Category(7);
  item->put_Code32(static_cast<LONG>(0x80001035));
  item->put_ResultCode(static_cast<LONG>(0x80070005));
  item->put_FunctionName(Bstr(u"CWorker::Step").get());
  item->put_Description(Bstr(u"from an item").get());
  ComPtr<IKelLoupeLogParams> params;
  item->get_Parameters(params.Put());
  params->Add(Bstr(u"Count").get(), Variant::I4(3));
  ASSERT_EQ(logger_->LogItem(static_cast<IKelLoupeLogItem*>(item.get())), S_OK);
  ComPtr<logitem::CoKelLoupeLogItem> bare;  // no parameters, zero GUIDs
  ASSERT_EQ(com::MakeObject(&bare), S_OK);
  ASSERT_EQ(logger_->LogItem(static_cast<IKelLoupeLogItem*>(bare.get())), S_OK);
  ASSERT_EQ(logger_->LogItem(logger_.get()), S_FALSE);  // not an item: nothing arrives for it

  auto items = UntilSentinel();
  ASSERT_EQ(items.size(), 4u);
  ItemFields message = FieldsOf(items[0].get());
  EXPECT_EQ((std::tuple{message.severity, message.category, message.code, message.code32, message.result}),
            (std::tuple<SHORT, SHORT, SHORT, LONG, LONG>{1, 8, 0x1081, 0x40001081, 0}));
  EXPECT_EQ(message.function, u"LogMessage");
  EXPECT_EQ(message.description, u"");
  EXPECT_EQ(message.clsid, loggerClass);
  EXPECT_EQ(message.iid, loggerInterface);
  EXPECT_EQ(message.server, u".");
  EXPECT_EQ(message.source, u"LoupeLogger");
  EXPECT_TRUE(ParametersOf(items[0].get()).empty());

  ItemFields param = FieldsOf(items[1].get());
  EXPECT_EQ((std::tuple{param.severity, param.category, param.code, param.code32}),
            (std::tuple<SHORT, SHORT, SHORT, LONG>{0, 8, 5, 5}));
  EXPECT_EQ(param.function, u"LogMsgParam");
  EXPECT_EQ(param.description, u"M");
  EXPECT_EQ(ParametersOf(items[1].get()), (Parameters{{u"Param1", u"P"}}));

  ItemFields forwarded = FieldsOf(items[2].get());
  EXPECT_EQ((std::tuple{forwarded.severity, forwarded.category, forwarded.code, forwarded.code32, forwarded.result}),
            (std::tuple<SHORT, SHORT, SHORT, LONG, LONG>{2, 7, 0x1035, static_cast<LONG>(0x80001035),
                                                         static_cast<LONG>(0x80070005)}));
  EXPECT_EQ(forwarded.function, u"CWorker::Step");
  EXPECT_EQ(forwarded.description, u"from an item");
  EXPECT_EQ(ParametersOf(items[2].get()), (Parameters{{u"Count", u"3"}}));

  ItemFields empty = FieldsOf(items[3].get());
  EXPECT_TRUE(ParametersOf(items[3].get()).empty());
  EXPECT_EQ(empty.iid, GuidToString(GUID_NULL));
  EXPECT_EQ(empty.clsid, GuidToString(GUID_NULL));
}

}  // namespace
}  // namespace kel::logger
