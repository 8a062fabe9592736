/*
 * Lets tests run the server's classes inside their own process and see what a client would
 * receive. An item published through a log source passes through the server to the advised sink,
 * whose Invoke stores its description. The same Invoke answers the server's question about which
 * id belongs to a server and source, and Connect relies on that exchange to bind an id before it
 * returns. A second fixture sets up a private bus that knows the server executable instead.
 */
#include "KelLoupeOutOfProcServer/ServerTestSupport.h"

#include <fstream>
#include <iterator>

#include "KelLoupeOutOfProcServer/CoKelLoupeOutOfProcServer.h"
#include "KelLoupeOutOfProcServer/ServerModule.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/testing/ConnectionPoints.h"
#include "platform/win/Text.h"
#include "platform/win/Time.h"
#include "platform/win/Wait.h"
#include "platform/testing/Components.h"

namespace kel::loupe::testing {

// A second claim for the same pair replaces the first. The match is exact, including case.
void ServerSink::Claim(const std::u16string& server, const std::u16string& source, kel::Variant answer) {
  std::lock_guard lock(mutex_);
  claims_[{server, source}] = std::move(answer);
}

// Only the handle is stored, so the event must stay open while a query may wait on it; null lifts
// the hold for later queries.
void ServerSink::HoldAnswersUntil(HANDLE event) { hold_.store(event); }

std::vector<std::u16string> ServerSink::Descriptions() const {
  std::lock_guard lock(mutex_);
  return descriptions_;
}

std::size_t ServerSink::ItemCount() const {
  std::lock_guard lock(mutex_);
  return descriptions_.size();
}

int ServerSink::ClientIdQueries() const {
  std::lock_guard lock(mutex_);
  return clientIdQueries_;
}

HRESULT ServerSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) {
  switch (id) {
    case DISPID_OnReceiveLogItem: {
      if (params->cArgs != 1 || params->rgvarg[0].vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
      ComPtr<IKelLoupeLogItem> item;
      params->rgvarg[0].pdispVal->QueryInterface(IID_PPV_ARGS(item.Put()));
      kel::Bstr text;
      if (item) item->get_Description(text.Put());
      // An item without the expected interface is still recorded, with an empty description, so
      // ItemCount counts it too.
      std::lock_guard lock(mutex_);
      descriptions_.emplace_back(text.View());
      return S_OK;
    }
    case DISPID_OnGetClientID: {
      if (params->cArgs != 2 || params->rgvarg[0].vt != VT_BSTR || params->rgvarg[1].vt != VT_BSTR)
        return DISP_E_TYPEMISMATCH;
      // Arguments in DISPPARAMS lie in reverse order: the last one, source, is at index 0.
      std::u16string source(params->rgvarg[0].bstrVal, SysStringLen(params->rgvarg[0].bstrVal));
      std::u16string server(params->rgvarg[1].bstrVal, SysStringLen(params->rgvarg[1].bstrVal));
      {
        // Counted before the wait, so a test can see that the question came while the answer is
        // held. The lock ends here because holding it through the wait would block Claim and the
        // getters.
        std::lock_guard lock(mutex_);
        ++clientIdQueries_;
      }
      if (HANDLE hold = hold_.load()) WaitForSingleObject(hold, INFINITE);
      std::lock_guard lock(mutex_);
      // Looked up after the wait, so a claim made during the hold still counts. Without a claim
      // the result stays as the caller set it.
      auto it = claims_.find({server, source});
      if (it != claims_.end() && result) VariantCopy(result, &it->second);
      return S_OK;
    }
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

ComPtr<ServerSink> NewServerSink() {
  ComPtr<ServerSink> sink;
  EXPECT_EQ(kel::com::MakeObject(&sink), S_OK);
  return sink;
}

void ServerTest::SetUp() {
  // S_FALSE fails here as well: the thread must not have an apartment left over from earlier code.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  kel::testing::RegisterKitComponents();
  ASSERT_EQ(RegisterServerClassObjects(CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, &cookies_), S_OK);
}

void ServerTest::TearDown() {
  // Teardown runs opposite to SetUp: the factories are revoked first so that no new object can be
  // made through them, and the apartment closes last, after the objects that need it.
  RevokeServerClassObjects(&cookies_);
  ServerModule().Term();  // the connection object goes with its factory, ending what is still subscribed
  sources_.clear();
  CoUninitialize();
}

kel::logsource::LogSource& ServerTest::StartSource(const std::u16string& name) {
  kel::logsource::LogSourceOptions options;
  options.source = name;
  auto& source = sources_[name];
  // Starting a name again destroys the earlier source before the new one starts, and references
  // returned for the earlier one then dangle.
  source = std::make_unique<kel::logsource::LogSource>(std::move(options));
  EXPECT_EQ(source->Start(), S_OK);
  return *source;
}

// The source must have been started under sourceName, or at() throws. With sourceName "App" and an
// empty wanted.source, the item says "App".
void ServerTest::Publish(const std::u16string& sourceName, const ItemSpec& wanted) {
  ComPtr<IKelLoupeLogItem> item;
  ASSERT_EQ(CoCreateInstance(CLSID_KelLoupeLogItem, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(item.Put())), S_OK);
  item->put_Description(kel::Bstr(wanted.description).get());
  item->put_Source(kel::Bstr(wanted.source.empty() ? sourceName : wanted.source).get());
  item->put_Severity(wanted.severity);
  item->put_Category(wanted.category);
  item->put_Code(wanted.code);
  item->put_Time(kel::win::CurrentDate());
  ASSERT_EQ(sources_.at(sourceName)->Publish(item.get()), S_OK);
}

ComPtr<IKelLoupeOutOfProcServer> ServerTest::CreateServer() {
  ComPtr<IKelLoupeOutOfProcServer> server;
  EXPECT_EQ(CoCreateInstance(CLSID_KelLoupeOutOfProcServer, nullptr, CLSCTX_ALL, IID_PPV_ARGS(server.Put())), S_OK);
  return server;
}

DWORD ServerTest::Advise(IKelLoupeOutOfProcServer* server, IUnknown* sink) {
  return kel::testing::AdviseEvents(server, DIID__IKelLoupeOutOfProcServerEvents, sink);
}

HRESULT ServerTest::Unadvise(IKelLoupeOutOfProcServer* server, DWORD cookie) {
  return kel::testing::UnadviseEvents(server, DIID__IKelLoupeOutOfProcServerEvents, cookie);
}

LONG ServerTest::Connect(IKelLoupeOutOfProcServer* server, const std::u16string& serverName,
                         const std::u16string& source, ServerSink* sink) {
  LONG id = -1;
  // Read before the call, so a question that arrives during Connect counts too: with 2 asked
  // before, the wait below ends at 3.
  int asked = sink ? sink->ClientIdQueries() : 0;
  EXPECT_EQ(server->Connect(kel::Bstr(serverName).get(), kel::Bstr(source).get(), &id), S_OK);
  if (!sink) return id;
  // The claim must be in place before messages are pumped, since the answer is looked up when the
  // question arrives. "App" is claimed as "APP".
  sink->Claim(kel::UpperAsciiLetters(serverName), kel::UpperAsciiLetters(source), kel::Variant::I4(id));
  // Items that arrive before the resolution reach nobody under this id: wait until the sink has been asked
  // and the answer has bound it (the object is this process's own).
  EXPECT_TRUE(PumpUntil([&] { return sink->ClientIdQueries() > asked; }));
  auto* object = static_cast<CoKelLoupeOutOfProcServer*>(server);
  EXPECT_TRUE(PumpUntil([&] {
    ComPtr<IDispatch> bound;
    object->GetDispatchInterface(id, bound.Put());
    return bound != nullptr;
  })) << "the sink of id " << id << " was asked but not bound";
  return id;
}

// A log that does not exist reads as an empty string.
std::string ServerTest::ErrorLog() const {
  std::ifstream in(world_.ErrorLog());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void ServerOnBusTest::SetUp() {
  kel::testing::RegisterKitComponents({"libKelLoupe.so", "libKelLoupePoll.so"});
  bus_ = std::make_unique<kel::testing::PrivateBus>(world_);
  bus_->RegisterServer(Server());
}

std::filesystem::path ServerOnBusTest::Server() { return kel::testing::BinDir() / "KelLoupeOutOfProcServer"; }

}  // namespace kel::loupe::testing
