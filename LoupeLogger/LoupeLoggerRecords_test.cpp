// The logger's records on their way to the log file and the monitors: the logger in process with the real
// service manager started under its key, or the LoupeLogger executable started by a private bus; a real
// monitor watches the source LoupeLogger.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <thread>

#include "LoupeLogger/CoLoupeLogger.h"
#include "LoupeLogger/LoggerTestSupport.h"
#include "common/CoKelErrorInfo.h"
#include "common/StatusCallback.h"
#include "interfaces/KelServiceManager.h"
#include "outside/KelLoupeLogItem/CoKelLoupeLogItem.h"
#include "outside/KelServiceManager/Json.h"
#include "outside/KelServiceManager/PublishTestSupport.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/Variant.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/Text.h"

namespace kel::logger {
namespace {

using test::FieldsOf;
using test::ItemFields;
using Parameters = std::vector<std::pair<std::u16string, std::u16string>>;

// Where the logger runs: in this process with the service manager started as
// the executable starts it, or as the LoupeLogger executable the bus starts on
// demand.
enum class Reach { InProcess, Bus };

// Holds what one reach needs. For Bus only logger is filled, and callback and manager stay null
// because the started executable has its own; for InProcess all three are set.
struct LoggerUnderTest {
  ComPtr<StatusCallback> callback;
  ComPtr<IKelServiceManager> manager;
  ComPtr<IKelLoupeLogger> logger;

  // The ASSERT macros return from the enclosing function, which a constructor does not allow, so
  // the work is in the void Open. A failure there leaves logger null, and the test checks for
  // that.
  explicit LoggerUnderTest(Reach reach) { Open(reach); }
  void Open(Reach reach) {
    if (reach == Reach::Bus) {
      HRESULT hr = CoCreateInstance(CLSID_KelLoupeLogger, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(logger.Put()));
      EXPECT_EQ(hr, S_OK) << ToUtf8(com::LastActivationMessage());
      return;
    }
    // The same order as in ServeLogger: callback, service manager, Initialize with the logger's
    // key, then Start. The logger comes last, so its first record already finds a started service
    // manager.
    ASSERT_EQ(com::MakeObject(&callback, CLSID_KelLoupeLogger), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_KelServiceManager, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(manager.Put())),
              S_OK);
    Bstr key(kLoupeLoggerServiceKey);
    ASSERT_EQ(manager->Initialize(callback.get(), key.get()), S_OK);
    ASSERT_EQ(manager->Start(), S_OK);
    // Made directly from the class, without a class object, since no registration of the logger
    // exists for this reach.
    ASSERT_EQ(com::CreateObject<CoLoupeLogger>(nullptr, IID_PPV_ARGS(logger.Put())), S_OK);
  }
  // The logger goes before the service manager is stopped, and Stop comes before Terminate, as in
  // the server. In the Bus reach manager is null and releasing the logger is all there is to do.
  ~LoggerUnderTest() {
    logger.Reset();
    if (manager) {
      manager->Stop();
      manager->Terminate();
    }
  }
};

// Runs every test body once per reach, so both ways of hosting the logger must give the same
// records.
class LoggerRecords : public ::testing::TestWithParam<Reach> {
 protected:
  void SetUp() override {
    if (GetParam() == Reach::Bus) {
      bus_ = test::BusWithLogger(world_);
    } else {
      // In process just these two libraries are registered and no bus is made; bus_ stays null.
      testing::RegisterKitComponents({"libKelLoupe.so", "libKelLoupePoll.so"});
    }
  }

  testing::PrivateWorld world_;
  std::unique_ptr<testing::PrivateBus> bus_;
};

// The lambda gives the test names a readable ending, Bus or InProcess, in place of the parameter's
// index.
INSTANTIATE_TEST_SUITE_P(Reaches, LoggerRecords, ::testing::Values(Reach::InProcess, Reach::Bus),
                         [](const auto& info) { return info.param == Reach::Bus ? "Bus" : "InProcess"; });

TEST_P(LoggerRecords, EachCallIsOneRecordInTheLogAndOneItemOnTheSourceLoupeLogger) {
  // Everything that holds an interface pointer lives inside this lambda, so it is released on the
  // apartment that created it.
  testing::OnApartment([&] {
    LoggerUnderTest under(GetParam());
    IKelLoupeLogger* logger = under.logger.get();
    // An ASSERT that fails in Open ends just Open, so the null pointer has to be caught here
    // before the first call.
    ASSERT_TRUE(logger);
    test::SourceWatcher watcher;
    ASSERT_EQ(watcher.Connect(u"LoupeLogger"), S_OK);
    // The watcher sends its own texts through the logger until the connection is known to deliver.
    // They land in the log file as well, where they are filtered out below.
    ASSERT_TRUE(watcher.Synchronize([&](const std::u16string& text) { logger->LogMessage(Bstr(text).get()); }));

    const std::u16string loggerClass = GuidToString(CLSID_KelLoupeLogger);
    const std::u16string loggerInterface = GuidToString(IID_IKelLoupeLogger);
    // A null text is accepted and becomes a record with an empty description.
    ASSERT_EQ(logger->LogMessage(nullptr), S_OK);
    ASSERT_EQ(logger->LogMsgParam(5, Bstr(u"M").get(), Bstr(u"P").get()), S_OK);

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
    ASSERT_EQ(logger->LogItem(static_cast<IKelLoupeLogItem*>(item.get())), S_OK);
    ComPtr<logitem::CoKelLoupeLogItem> bare;  // no parameters, zero GUIDs
    ASSERT_EQ(com::MakeObject(&bare), S_OK);
    ASSERT_EQ(logger->LogItem(static_cast<IKelLoupeLogItem*>(bare.get())), S_OK);
    ComPtr<CoKelErrorInfo> notAnItem;
    ASSERT_EQ(CoKelErrorInfo::Create(&notAnItem), S_OK);
    // Not a log item: nothing arrives for it.
    EXPECT_EQ(logger->LogItem(static_cast<IKelErrorInfo*>(notAnItem.get())), S_FALSE);
    // Null gets the same answer as an object of the wrong kind. S_FALSE is a success code, so a
    // caller that tests with FAILED sees no error.
    EXPECT_EQ(logger->LogItem(nullptr), S_FALSE);

    // Marks the end of the sequence: when it arrives, whatever was sent before it has had its
    // turn. The four items are LogMessage, LogMsgParam, the filled item and the bare one; a record
    // for either S_FALSE call would raise the count.
    logger->LogMessage(Bstr(u"sentinel").get());
    auto items = watcher.Until(u"sentinel");
    ASSERT_EQ(items.size(), 4u);
    ItemFields message = FieldsOf(items[0].get());
    // The severity is the top two bits of code32 and the code its low 16 bits: 0x40001081 gives 1
    // and 0x1081.
    EXPECT_EQ((std::tuple{message.severity, message.category, message.code, message.code32, message.resultCode}),
              (std::tuple<SHORT, SHORT, SHORT, LONG, LONG>{1, 8, 0x1081, 0x40001081, 0}));
    EXPECT_EQ(message.function, u"LogMessage");
    EXPECT_EQ(message.description, u"");
    EXPECT_EQ(message.clsid, loggerClass);
    EXPECT_EQ(message.iid, loggerInterface);
    EXPECT_EQ(message.server, u".");
    EXPECT_EQ(message.source, u"LoupeLogger");
    EXPECT_TRUE(FieldsOf(items[0].get()).parameters.empty());

    ItemFields param = FieldsOf(items[1].get());
    // A plain code of 5 has its top two bits clear, so the severity is 0, and code and code32 are
    // both 5.
    EXPECT_EQ((std::tuple{param.severity, param.category, param.code, param.code32}),
              (std::tuple<SHORT, SHORT, SHORT, LONG>{0, 8, 5, 5}));
    EXPECT_EQ(param.function, u"LogMsgParam");
    EXPECT_EQ(param.description, u"M");
    EXPECT_EQ(param.parameters, (Parameters{{u"Param1", u"P"}}));

    ItemFields forwarded = FieldsOf(items[2].get());
    // The item's own category 7 is kept instead of the logger's 8. 0x80001035 splits into severity
    // 2 and code 0x1035, while the result code travels separately.
    EXPECT_EQ((std::tuple{forwarded.severity, forwarded.category, forwarded.code, forwarded.code32,
                          forwarded.resultCode}),
              (std::tuple<SHORT, SHORT, SHORT, LONG, LONG>{2, 7, 0x1035, static_cast<LONG>(0x80001035),
                                                           static_cast<LONG>(0x80070005)}));
    EXPECT_EQ(forwarded.function, u"CWorker::Step");
    EXPECT_EQ(forwarded.description, u"from an item");
    EXPECT_EQ(forwarded.parameters, (Parameters{{u"Count", u"3"}}));

    ItemFields empty = FieldsOf(items[3].get());
    EXPECT_TRUE(empty.parameters.empty());
    // The logger does not put its own class and interface in place of an item's zero GUIDs; they
    // arrive as text like other ids.
    EXPECT_EQ(empty.iid, GuidToString(GUID_NULL));
    EXPECT_EQ(empty.clsid, GuidToString(GUID_NULL));

    // The log file has the same records, written by the process the logger runs
    // in.
    std::vector<errorlog::JsonValue> records;
    // The file holds every record of the run, so the watcher's texts and the sentinel are dropped
    // to leave the same four records as the monitor received.
    for (auto& record : test::LogRecords(world_.ErrorLog())) {
      std::string description = test::FirstDescription(record);
      if (!description.starts_with("watcher ") && description != "sentinel") records.push_back(std::move(record));
    }
    ASSERT_EQ(records.size(), 4u);
    const errorlog::JsonValue& first = records[0];
    // Compares two truth values, so one line covers both reaches: the pid must be this process's
    // in process and must differ over the bus.
    EXPECT_EQ(first.NumberOf("pid") == getpid(), GetParam() == Reach::InProcess);
    // program_invocation_short_name is the C library's name for the running program, here the test
    // binary.
    EXPECT_EQ(first.TextOf("process"), GetParam() == Reach::InProcess ? program_invocation_short_name : "LoupeLogger");
    EXPECT_EQ(first.NumberOf("category"), 8);
    EXPECT_EQ(first.TextOf("code"), "0x40001081");
    EXPECT_EQ(first.TextOf("result"), "0x00000000");
    ASSERT_EQ(first.Find("entries")->items.size(), 1u);
    EXPECT_EQ(first.Find("entries")->items[0].TextOf("function"), "LogMessage");
    EXPECT_EQ(first.Find("entries")->items[0].TextOf("description"), "");
    // In the file an item's parameters appear under "properties"; records[1] is the LogMsgParam
    // call.
    const errorlog::JsonValue* properties = records[1].Find("properties");
    ASSERT_EQ(properties->items.size(), 1u);
    EXPECT_EQ(properties->items[0].TextOf("name"), "Param1");
    EXPECT_EQ(properties->items[0].TextOf("value"), "P");
    // The bare item still has the "properties" member, with no elements in it.
    EXPECT_TRUE(records[3].Find("properties")->items.empty());
  });
}

}  // namespace
}  // namespace kel::logger
