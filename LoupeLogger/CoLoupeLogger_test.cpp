// The logger's object in process, its records caught by a stand-in error log.
#include "LoupeLogger/CoLoupeLogger.h"

#include <gtest/gtest.h>

#include <optional>

#include "LoupeLogger/LoupeLoggerTypeLibrary.h"
#include "common/FakeErrorLog.h"
#include "outside/KelLoupeLogItem/CoKelLoupeLogItem.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/Marshal.h"
#include "platform/com/Variant.h"
#include "platform/win/Text.h"
#include "platform/win/Time.h"

namespace kel::logger {
namespace {

using test::ErrorView;

// Two different ids, neither of them null, so a record that swaps class and interface or leaves
// them zero fails the comparison.
constexpr GUID kItemClass = MakeGuid("{DABD6004-1998-11D1-B9E5-00805FCD9693}");
constexpr GUID kItemInterface = MakeGuid("{DABD0003-1998-11D1-B9E5-00805FCD9693}");

// A log item whose properties answer what a test says, including text the real item would refuse and
// failures of the parameter collection.
class FakeItem final : public com::Object<FakeItem, IKelLoupeLogItem> {
 public:
  std::optional<std::u16string> iid, clsid, description;  // nullopt: a null string
  // A failure set here comes back from get_Parameters unchanged; S_OK yields a collection with
  // nothing in it.
  HRESULT parametersResult = S_OK;

  // The IDispatch half refuses every call, so a LogItem that succeeds on this object has read it
  // through the vtable getters.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  // The text getters a test cannot set succeed with a null string, while the numeric ones below
  // fail: LogItem has to cope with both kinds of missing value.
  HRESULT STDMETHODCALLTYPE get_Server(BSTR* p) override { return Text(std::nullopt, p); }
  HRESULT STDMETHODCALLTYPE put_Server(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Source(BSTR* p) override { return Text(std::nullopt, p); }
  HRESULT STDMETHODCALLTYPE put_Source(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Category(SHORT* p) override { return Fails(p); }
  HRESULT STDMETHODCALLTYPE put_Category(SHORT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Severity(SHORT* p) override { return Fails(p); }
  HRESULT STDMETHODCALLTYPE put_Severity(SHORT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Code(SHORT* p) override { return Fails(p); }
  HRESULT STDMETHODCALLTYPE put_Code(SHORT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Code32(LONG* p) override { return Fails(p); }
  HRESULT STDMETHODCALLTYPE put_Code32(LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ResultCode(LONG* p) override { return Fails(p); }
  HRESULT STDMETHODCALLTYPE put_ResultCode(LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Time(DATE* p) override { return Fails(p); }
  HRESULT STDMETHODCALLTYPE put_Time(DATE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_FileName(BSTR* p) override { return Text(std::nullopt, p); }
  HRESULT STDMETHODCALLTYPE put_FileName(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_LineNumber(LONG* p) override { return Fails(p); }
  HRESULT STDMETHODCALLTYPE put_LineNumber(LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_FunctionName(BSTR* p) override { return Text(std::nullopt, p); }
  HRESULT STDMETHODCALLTYPE put_FunctionName(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Description(BSTR* p) override { return Text(description, p); }
  HRESULT STDMETHODCALLTYPE put_Description(BSTR) override { return E_NOTIMPL; }
  // The output is cleared before the result is chosen, so a failing call leaves null and not a
  // stale pointer.
  HRESULT STDMETHODCALLTYPE get_Parameters(IKelLoupeLogParams** pp) override {
    *pp = nullptr;
    if (FAILED(parametersResult)) return parametersResult;
    // A fresh real item lends its collection, which saves writing one here. The item itself is
    // released on return, so the caller depends on the reference it gets in pp.
    ComPtr<logitem::CoKelLoupeLogItem> empty;
    com::MakeObject(&empty);
    return empty->get_Parameters(pp);
  }
  HRESULT STDMETHODCALLTYPE get_IID(BSTR* p) override { return Text(iid, p); }
  HRESULT STDMETHODCALLTYPE put_IID(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CLSID(BSTR* p) override { return Text(clsid, p); }
  HRESULT STDMETHODCALLTYPE put_CLSID(BSTR) override { return E_NOTIMPL; }

 private:
  // Detach gives the string up to the caller, who must free it. A missing value is a null BSTR
  // with S_OK, which by COM convention means the same as an empty string.
  static HRESULT Text(const std::optional<std::u16string>& value, BSTR* out) {
    *out = value ? Bstr(*value).Detach() : nullptr;
    return S_OK;
  }
  // Writes a value and then fails. A reader that ignored the HRESULT would log 77, where the test
  // of failed reads expects category, code, result and line to be 0.
  template <class T>
  static HRESULT Fails(T* out) {
    *out = T(77);  // not to be taken for a value
    return E_FAIL;
  }
};

// Each test gets its own apartment, error log and logger. The log is a member, so it exists before
// SetUp creates the logger, and Records() holds just what the test itself caused.
class LoggerObject : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ASSERT_EQ(com::CreateObject<CoLoupeLogger>(nullptr, IID_PPV_ARGS(logger_.Put())), S_OK);
  }
  void TearDown() override {
    // Released by hand while COM is still initialised; left to the member's destructor, the
    // release would come after CoUninitialize.
    logger_.Reset();
    CoUninitialize();
  }
  const std::vector<ErrorView>& Records() { return log_.Records(); }

  // Declared ahead of logger_, so it is built first and destroyed last.
  test::FakeErrorLog log_;
  ComPtr<IKelLoupeLogger> logger_;
};

// Checks the one entry of a record the logger describes by its own class, interface and source
// file. Not for LogItem, whose entry carries the item's values. The line need only be positive, so
// edits to the logger's source do not break the tests. A failed ASSERT leaves this helper only,
// and the calling test goes on.
void ExpectLoggerEntry(const ErrorView& record, std::u16string_view function, std::u16string_view description) {
  ASSERT_EQ(record.entries.size(), 1u);
  EXPECT_EQ(record.entries[0].classId, CLSID_KelLoupeLogger);
  EXPECT_EQ(record.entries[0].interfaceId, IID_IKelLoupeLogger);
  EXPECT_EQ(record.entries[0].function, function);
  EXPECT_EQ(record.entries[0].file, u"CoLoupeLogger.cpp");
  EXPECT_GT(record.entries[0].line, 0);
  EXPECT_EQ(record.entries[0].description, description);
}

TEST_F(LoggerObject, LogMessageLogsOneInformationalRecordEvenForAnEmptyText) {
  // A null BSTR is a valid empty text and must still produce a record, not an error.
  ASSERT_EQ(logger_->LogMessage(nullptr), S_OK);
  Bstr text(u"Disk almost full");
  ASSERT_EQ(logger_->LogMessage(text.get()), S_OK);
  ASSERT_EQ(Records().size(), 2u);
  for (const ErrorView& record : Records()) {
    EXPECT_EQ(record.category, 8);
    EXPECT_EQ(record.code, 0x40001081u);
    EXPECT_EQ(record.result, S_OK);
    EXPECT_TRUE(record.properties.empty());
  }
  // Records are kept in call order: the null text first, then the real one.
  ExpectLoggerEntry(Records()[0], u"LogMessage", u"");
  ExpectLoggerEntry(Records()[1], u"LogMessage", u"Disk almost full");
}

TEST_F(LoggerObject, LogMsgParamLogsItsCodeTextAndExactlyOneProperty) {
  Bstr message(u"M"), param(u"P");
  ASSERT_EQ(logger_->LogMsgParam(5, message.get(), param.get()), S_OK);
  ASSERT_EQ(logger_->LogMsgParam(-1, nullptr, nullptr), S_OK);
  ASSERT_EQ(Records().size(), 2u);
  EXPECT_EQ(Records()[0].code, 5u);
  EXPECT_EQ(Records()[0].category, 8);
  EXPECT_EQ(Records()[0].result, S_OK);
  ExpectLoggerEntry(Records()[0], u"LogMsgParam", u"M");
  EXPECT_EQ(Records()[0].properties, (std::vector<std::pair<std::u16string, std::u16string>>{{u"Param1", u"P"}}));
  // The signed code keeps its bits: -1 is read back as 0xFFFFFFFF.
  EXPECT_EQ(Records()[1].code, 0xFFFFFFFFu);
  ExpectLoggerEntry(Records()[1], u"LogMsgParam", u"");
  // A null Param does not drop the property; Param1 stays, with an empty value.
  EXPECT_EQ(Records()[1].properties, (std::vector<std::pair<std::u16string, std::u16string>>{{u"Param1", u""}}));
}

TEST_F(LoggerObject, LogItemOfSomethingThatIsNotALogItemReturnsSFalseAndLogsNothing) {
  EXPECT_EQ(logger_->LogItem(nullptr), S_FALSE);
  // The logger itself serves as a live COM object that is not a log item, which tests the refused
  // interface query apart from the null pointer above. S_FALSE is a success code, so a FAILED()
  // check would not tell these calls from logged ones.
  EXPECT_EQ(logger_->LogItem(logger_.get()), S_FALSE);
  EXPECT_TRUE(Records().empty());
}

TEST_F(LoggerObject, LogItemCarriesTheItemsFieldsAndParametersButNotItsTimeServerSeverityOrCode) {
  ComPtr<logitem::CoKelLoupeLogItem> item;
  ASSERT_EQ(com::MakeObject(&item), S_OK);
  item->put_Category(-3);
  item->put_Severity(2);
  // Code and Code32 get different values, so the record shows which one was taken: 0xC0047000 is
  // expected, not 12.
  item->put_Code(12);
  item->put_Code32(static_cast<LONG>(0xC0047000));
  item->put_ResultCode(static_cast<LONG>(0x80070002));
  // A DATE counts days from 1899-12-30, so 2 days reach 1900-01-01 and the half is noon. That lies
  // far before the present, so a record that took it over would fail the time check below.
  item->put_Time(2.5);  // 1900-01-01 12:00
  item->put_Server(Bstr(u"elsewhere").get());
  // The item holds the full path, but the record is expected to keep only the part after the last
  // separator, Worker.cpp.
  item->put_FileName(Bstr(u"C:\\src\\Worker.cpp").get());
  item->put_LineNumber(140);
  item->put_FunctionName(Bstr(u"CWorker::Step").get());
  item->put_Description(Bstr(u"Step failed").get());
  item->put_IID(Bstr(GuidToString(kItemInterface)).get());
  item->put_CLSID(Bstr(GuidToString(kItemClass)).get());
  ComPtr<IKelLoupeLogParams> params;
  ASSERT_EQ(item->get_Parameters(params.Put()), S_OK);
  // One parameter of each kind shows the conversion to text: the integer 42 becomes "42", the
  // double 0.25 becomes "0.25" and an empty variant becomes "". The vector comparison at the end
  // also requires the order of adding.
  params->Add(Bstr(u"Count").get(), Variant::I4(42));
  params->Add(Bstr(u"Host").get(), Variant::Str(u"alpha"));
  params->Add(Bstr(u"Load").get(), Variant::R8(0.25));
  params->Add(Bstr(u"Nothing").get(), Variant());

  // Taken just before the call, as the lower bound for the record's own time.
  FILETIME before = win::CurrentFileTime();
  ASSERT_EQ(logger_->LogItem(item.As<IUnknown>().get()), S_OK);
  ASSERT_EQ(Records().size(), 1u);
  const ErrorView& record = Records()[0];
  EXPECT_EQ(record.category, -3);
  EXPECT_EQ(record.code, 0xC0047000u);
  // HRESULT is signed, so both sides are compared as DWORD.
  EXPECT_EQ(static_cast<DWORD>(record.result), 0x80070002u);
  EXPECT_GE(win::ToTicks(record.time), win::ToTicks(before));  // made now, not at the item's time
  ASSERT_EQ(record.entries.size(), 1u);
  EXPECT_EQ(record.entries[0].classId, kItemClass);
  EXPECT_EQ(record.entries[0].interfaceId, kItemInterface);
  EXPECT_EQ(record.entries[0].function, u"CWorker::Step");
  EXPECT_EQ(record.entries[0].file, u"Worker.cpp");
  EXPECT_EQ(record.entries[0].line, 140);
  EXPECT_EQ(record.entries[0].description, u"Step failed");
  EXPECT_EQ(record.properties, (std::vector<std::pair<std::u16string, std::u16string>>{
                                   {u"Count", u"42"}, {u"Host", u"alpha"}, {u"Load", u"0.25"}, {u"Nothing", u""}}));
}

TEST_F(LoggerObject, LogItemTakesNullTextsAsEmptyUnparsableGuidsAsZeroAndFailedReadsAsZero) {
  ComPtr<FakeItem> item;
  ASSERT_EQ(com::MakeObject(&item), S_OK);
  // One id is unparsable text and the other a null string; both must end as GUID_NULL without
  // making LogItem fail.
  item->iid = u"not a GUID";
  item->clsid = std::nullopt;
  ASSERT_EQ(logger_->LogItem(static_cast<IKelLoupeLogItem*>(item.get())), S_OK);
  ASSERT_EQ(Records().size(), 1u);
  const ErrorView& record = Records()[0];
  ASSERT_EQ(record.entries.size(), 1u);
  EXPECT_EQ(record.entries[0].interfaceId, GUID_NULL);
  EXPECT_EQ(record.entries[0].classId, GUID_NULL);
  EXPECT_EQ(record.entries[0].description, u"");
  EXPECT_EQ(record.entries[0].function, u"");
  EXPECT_TRUE(record.properties.empty());
  // Failed reads count as 0.
  EXPECT_EQ(record.category, 0);
  // The getters behind these fields returned E_FAIL and left 77 in the output. LogItem still
  // returns S_OK, and 0 shows that the output of a failed read is discarded.
  EXPECT_EQ(record.code, 0u);
  EXPECT_EQ(record.result, S_OK);
  EXPECT_EQ(record.entries[0].line, 0);
}

TEST_F(LoggerObject, LogItemWhoseParametersCannotBeReadFailsAndLogsNothing) {
  ComPtr<FakeItem> item;
  ASSERT_EQ(com::MakeObject(&item), S_OK);
  // A code other than E_FAIL, which LogItem returns when the error object cannot be made, so the
  // check proves that the collection's own failure is passed on.
  item->parametersResult = E_ACCESSDENIED;
  EXPECT_EQ(logger_->LogItem(static_cast<IKelLoupeLogItem*>(item.get())), E_ACCESSDENIED);
  EXPECT_TRUE(Records().empty());
}

TEST_F(LoggerObject, ScriptsReachEveryMethodByNameThroughIDispatch) {
  ComPtr<IDispatch> dispatch = logger_.As<IDispatch>();
  ASSERT_TRUE(dispatch);
  struct Name {
    const char16_t* name;
    DISPID id;
  };
  // "logitem" is spelled in lower case on purpose: names must be found without regard to case.
  for (const Name& n : {Name{u"LogMessage", 1}, Name{u"logitem", 2}, Name{u"LogMsgParam", 3}}) {
    // GetIDsOfNames takes non-const strings, hence the cast.
    LPOLESTR names[] = {const_cast<LPOLESTR>(n.name)};
    DISPID id = 0;
    ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK) << ToUtf8(n.name);
    EXPECT_EQ(id, n.id);
  }

  // LogMsgParam(7, "from a script", 12): arguments in reverse order, the number converted to text.
  Variant args[] = {Variant::I4(12), Variant::Str(u"from a script"), Variant::I2(7)};
  // Three positional arguments and no named ones. args[2] is Code, a 16-bit 7 widened to LONG;
  // args[1] is Msg; args[0] is Param, where the integer 12 has to arrive as "12".
  DISPPARAMS params{args, nullptr, 3, 0};
  ASSERT_EQ(dispatch->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
  ComPtr<logitem::CoKelLoupeLogItem> item;
  ASSERT_EQ(com::MakeObject(&item), S_OK);
  item->put_Description(Bstr(u"an item").get());
  Variant itemArg;
  // Filled by hand as VT_DISPATCH, the way a script passes an object; Invoke has to turn it into
  // the IUnknown pointer LogItem takes.
  itemArg.vt = VT_DISPATCH;
  itemArg.pdispVal = static_cast<IDispatch*>(static_cast<IKelLoupeLogItem*>(item.get()));
  // A variant holding an object owns a reference, which clearing it releases, so it needs one
  // besides the reference in item.
  itemArg.pdispVal->AddRef();
  DISPPARAMS itemParams{&itemArg, nullptr, 1, 0};
  ASSERT_EQ(dispatch->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &itemParams, nullptr, nullptr, nullptr), S_OK);

  ASSERT_EQ(Records().size(), 2u);
  EXPECT_EQ(Records()[0].code, 7u);
  EXPECT_EQ(Records()[0].entries.at(0).description, u"from a script");
  EXPECT_EQ(Records()[0].properties.at(0).second, u"12");
  EXPECT_EQ(Records()[1].entries.at(0).description, u"an item");
}

TEST_F(LoggerObject, DescribesItselfWithTheLibrarysHelpStrings) {
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(logger_.As<IDispatch>()->GetTypeInfo(0, 0, info.Put()), S_OK);
  Bstr name, doc;
  ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, name.Put(), doc.Put(), nullptr, nullptr), S_OK);
  EXPECT_EQ(name.View(), u"IKelLoupeLogger");
  EXPECT_EQ(doc.View(), u"IKelLoupeLogger Interface");
  // The DISPIDs double as member ids here, so these texts also tie each number to its method.
  for (auto [id, text] : {std::pair{1, u"method LogMessage"}, std::pair{2, u"method LogItem"},
                          std::pair{3, u"method LogMsgParam"}}) {
    ASSERT_EQ(info->GetDocumentation(id, nullptr, doc.Put(), nullptr, nullptr), S_OK);
    EXPECT_EQ(doc.View(), text);
  }
  ComPtr<ITypeLib> library;
  UINT index = 0;
  ASSERT_EQ(info->GetContainingTypeLib(library.Put(), &index), S_OK);
  // Index -1 asks for the library's own name and help text instead of those of one of its types.
  ASSERT_EQ(library->GetDocumentation(-1, name.Put(), doc.Put(), nullptr, nullptr), S_OK);
  EXPECT_EQ(name.View(), u"KelLoupeLogger");
  EXPECT_EQ(doc.View(), u"LoupeLogger 1.0 Type Library");
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(library->GetLibAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, LIBID_KelLoupeLogger);
  EXPECT_EQ((std::pair{attr->wMajorVerNum, attr->wMinorVerNum}), (std::pair<WORD, WORD>{1, 0}));
  // The attributes belong to the library and must be handed back to it, not freed by the caller.
  library->ReleaseTLibAttr(attr);
}

TEST_F(LoggerObject, AnswersErrorInfoForItsInterfaceOnlyAndIsFreeThreaded) {
  auto support = logger_.As<ISupportErrorInfo>();
  ASSERT_TRUE(support);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IKelLoupeLogger), S_OK);
  // IDispatch is refused although the logger implements it: only the interface that declares the
  // logging methods counts.
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
  EXPECT_TRUE(logger_.As<IMarshal>());
}

TEST_F(LoggerObject, EachObjectHoldsOneModuleLockForItsLifetime) {
  // The fixture's own logger already holds a lock, so the test compares with this count and not
  // with a fixed number.
  LONG before = com::ThisModule().LockCount();
  ComPtr<IKelLoupeLogger> second;
  ASSERT_EQ(com::CreateObject<CoLoupeLogger>(nullptr, IID_PPV_ARGS(second.Put())), S_OK);
  EXPECT_EQ(com::ThisModule().LockCount(), before + 1);
  // This drops the only reference, so the object is destroyed at once and its lock must be gone by
  // the next line.
  second.Reset();
  EXPECT_EQ(com::ThisModule().LockCount(), before);
}

}  // namespace
}  // namespace kel::logger
