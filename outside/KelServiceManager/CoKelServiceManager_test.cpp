/*
 * Tests the service manager through its registered library: instances come from CoCreateInstance,
 * and results are read back from the status callback, the log file and standard error. Instances
 * share one state per process, so a test that initializes the manager must not leave it so for the
 * next one; the fixture terminates it after each test.
 */
#include "outside/KelServiceManager/CoKelServiceManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "outside/KelServiceManager/Json.h"
#include "outside/KelServiceManager/ServiceManagerTestSupport.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "common/CoKelErrorInfo.h"
#include "common/ReportErrorToLog.h"
#include "common/StatusCallback.h"
#include "platform/testing/ReadAll.h"
#include "platform/testing/PrivateWorld.h"

namespace kel {
namespace {

// No object is created from this id; it only labels the callbacks and the sample error's entry.
constexpr GUID kMainClass = MakeGuid("{D642CD7A-47B8-11D4-98EC-00A0C9B2FAC0}");

// Keeps the statuses in order of arrival, so that a missing, doubled or swapped report shows in
// one comparison.
class RecordingCallback final : public StatusCallback {
 public:
  RecordingCallback() : StatusCallback(kMainClass) {}
  HRESULT OnServiceStatusReport(IUnknown* pService, LONG lStatus) override {
    statuses.push_back(lStatus);
    return S_OK;
  }
  std::vector<LONG> statuses;
};

using kel::testing::ReadAll;

// LogErrorAppendsOneJsonLine expects these values as text, so a change to the code, result, entry
// description or property value must be made there too. 0x80070002 is the HRESULT form of Win32
// error 2, file not found.
ComPtr<CoKelErrorInfo> SampleError() {
  ComPtr<CoKelErrorInfo> error;
  EXPECT_EQ(CoKelErrorInfo::Create(&error), S_OK);
  error->SetInfo(1, 0xC0047000, static_cast<HRESULT>(0x80070002));
  error->ResetAndAddEntry(kMainClass, GUID_NULL, u"RunPipeThread", u"PipeInstance.cpp", 88, u"Open pipe");
  error->AddProperty(u"Pipe Name", u"\\\\.\\pipe\\KelLoupe_App");
  return error;
}

class ServiceManager : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_EQ(library_.Registered(), S_OK);
  }
  // Any new instance reaches the shared state, and Terminate gives S_OK even when nothing was
  // initialized, so this also suits tests that stopped halfway. The instance is released at the
  // end of the if, before CoUninitialize.
  void TearDown() override {
    if (auto manager = Create<IKelServiceManager>()) manager->Terminate();
    CoUninitialize();
  }
  // A failure is recorded but does not end the test: the caller gets a null pointer and has to
  // check it.
  template <class T>
  ComPtr<T> Create() {
    ComPtr<T> p;
    EXPECT_EQ(CoCreateInstance(CLSID_KelServiceManager, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(p.Put())), S_OK);
    return p;
  }

  // Members are built in this order and destroyed in reverse, so the private world is there before
  // library_ and outlasts it.
  testing::PrivateWorld world_;
  test::RegisteredServiceManager library_;
};

TEST_F(ServiceManager, IsRegisteredWithItsProgId) {
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"KelServiceManager.KelServiceManager", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_KelServiceManager);
  auto manager = Create<IKelServiceManager>();
  ASSERT_TRUE(manager);
  EXPECT_TRUE(manager.As<IKelErrorLog>());
}

// Calls that change nothing return before the report: the early Start, the second Start and Stop,
// and the second Terminate add no status. Two real starts and two real stops, the last one inside
// Terminate, leave the four expected.
TEST_F(ServiceManager, StartsAndStopsAsTheExecutablesExpectAndReportsEachChange) {
  ComPtr<RecordingCallback> callback;
  ASSERT_EQ(com::MakeObject(&callback), S_OK);
  auto manager = Create<IKelServiceManager>();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->Start(), E_UNEXPECTED);
  Bstr key(u"Software\\Tessaly\\LoupeLogger");
  ASSERT_EQ(manager->Initialize(callback.get(), key.get()), S_OK);
  EXPECT_EQ(manager->Initialize(callback.get(), key.get()), E_UNEXPECTED);
  EXPECT_EQ(manager->Start(), S_OK);
  EXPECT_EQ(manager->Start(), S_FALSE);
  EXPECT_EQ(manager->Stop(), S_OK);
  EXPECT_EQ(manager->Stop(), S_FALSE);
  EXPECT_EQ(manager->Start(), S_OK);
  EXPECT_EQ(manager->Terminate(), S_OK);  // stops first
  EXPECT_EQ(manager->Terminate(), S_OK);
  EXPECT_EQ(callback->statuses,
            (std::vector<LONG>{KEL_SERVICE_RUNNING, KEL_SERVICE_STOPPED, KEL_SERVICE_RUNNING, KEL_SERVICE_STOPPED}));
  EXPECT_EQ(callback->RefCount(), 1u);  // Terminate gave the callback back
}

TEST_F(ServiceManager, InstancesShareTheStateAndTheLibraryStaysLoadedWhileInitialized) {
  ComPtr<StatusCallback> callback;
  ASSERT_EQ(com::MakeObject(&callback, kMainClass), S_OK);
  {
    auto manager = Create<IKelServiceManager>();
    Bstr key(u"Software\\Tessaly\\LoupeOutOfProcServer");
    ASSERT_EQ(manager->Initialize(callback.get(), key.get()), S_OK);
    ASSERT_EQ(manager->Start(), S_OK);
  }
  // The only manager is gone by now, so the lock that Initialize took on the module is what keeps
  // the library loaded.
  EXPECT_EQ(library_.CanUnloadNow(), S_FALSE);
  EXPECT_EQ(Create<IKelServiceManager>()->Initialize(nullptr, nullptr), E_UNEXPECTED);

  ReportErrorToLog(SampleError().get());  // creates an instance of its own
  // The whole file is parsed as one value, which counts on the log holding this record alone. Had
  // Start failed to open its source, its warning would stand ahead of it.
  auto record = errorlog::ParseJson(ReadAll(world_.ErrorLog()));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->TextOf("service"), "Software\\Tessaly\\LoupeOutOfProcServer");

  Create<IKelServiceManager>()->Terminate();
  EXPECT_EQ(library_.CanUnloadNow(), S_OK);
}

TEST_F(ServiceManager, LogErrorAppendsOneJsonLine) {
  auto log = Create<IKelErrorLog>();
  ASSERT_TRUE(log);
  // A null record is turned away before the file is touched, so it does not disturb the line count
  // below.
  EXPECT_EQ(log->LogError(nullptr), E_POINTER);
  ASSERT_EQ(log->LogError(SampleError().As<IKelErrorRecord>().get()), S_OK);
  std::string text = ReadAll(world_.ErrorLog());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The first newline is also the last character, hence exactly one line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  auto record = errorlog::ParseJson(text);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->TextOf("result"), "0x80070002");
  EXPECT_EQ(record->TextOf("code"), "0xC0047000");
  // Initialize was not called, so there is no registry key to name as the service.
  EXPECT_FALSE(record->Find("service"));
  EXPECT_EQ(record->Find("entries")->items.at(0).TextOf("description"), "Open pipe");
  EXPECT_EQ(record->Find("properties")->items.at(0).TextOf("value"), "\\\\.\\pipe\\KelLoupe_App");
}

// The manager remembers in a static flag that it has complained. A test that made the log
// unwritable earlier, with the library still loaded, would use up the one message expected here.
TEST_F(ServiceManager, AnUnwritableLogIsSaidOnceOnStandardError) {
  std::ofstream(world_.Root() / "plain") << "x";
  std::string path = (world_.Root() / "plain" / "errors.jsonl").string();
  // The path is looked up at each LogError, so setting the variable after the library was
  // registered still works.
  setenv("KEL_ERROR_LOG", path.c_str(), 1);
  auto log = Create<IKelErrorLog>();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(FAILED(log->LogError(SampleError().As<IKelErrorRecord>().get())));
  EXPECT_TRUE(FAILED(log->LogError(SampleError().As<IKelErrorRecord>().get())));
  ReportErrorToLog(SampleError().get());
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadAll(world_.Root() / "plain"), "x");
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find(": cannot write the error log " + path + ": 0x"), std::string::npos) << said;
  EXPECT_NE(said.find("errors reported from now on are lost"), std::string::npos) << said;
}

}  // namespace
}  // namespace kel
