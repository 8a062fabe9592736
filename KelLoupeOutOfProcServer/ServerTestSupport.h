#pragma once
// What the server's in-process tests share: the four classes registered in the test's own process, log
// sources in the process on real pipes, and a sink that claims ids and records what it receives.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/KelLoupeEventSink.h"
#include "interfaces/KelLoupeOutOfProcServer.h"
#include "outside/LogSource/LogSource.h"
#include "platform/com/Variant.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/testing/PumpMessages.h"

namespace kel::loupe::testing {

using kel::testing::PumpUntil;

// The bus name the server owns while it runs, spelled out as clients and the bus's service file know it.
inline constexpr char kServerBusName[] = "org.kel.Server.KelLoupe_KelLoupeOutOfProcServer";

// Items the tests publish: Source names the source they come through, unless the test says otherwise.
struct ItemSpec {
  std::u16string description;
  std::u16string source{};  // empty: the publishing source's own name
  SHORT severity = 1;
  SHORT category = 1;
  SHORT code = 1;
};

class ServerSink final : public KelLoupeEventSink<ServerSink, DIID__IKelLoupeOutOfProcServerEvents> {
 public:
  // OnGetClientID(server, source) answers what was claimed for that pair (VT_EMPTY when nothing was).
  void Claim(const std::u16string& server, const std::u16string& source, kel::Variant answer);
  // From now on OnGetClientID answers only once event (not owned) is signalled: a client slow to answer.
  void HoldAnswersUntil(HANDLE event);
  std::vector<std::u16string> Descriptions() const;
  std::size_t ItemCount() const;
  int ClientIdQueries() const;

  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                   UINT*) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::u16string, std::u16string>, kel::Variant> claims_;
  std::vector<std::u16string> descriptions_;
  int clientIdQueries_ = 0;
  std::atomic<HANDLE> hold_{nullptr};
};

ComPtr<ServerSink> NewServerSink();

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  kel::logsource::LogSource& StartSource(const std::u16string& name = u"App");
  void Publish(const std::u16string& sourceName, const ItemSpec& item);
  ComPtr<IKelLoupeOutOfProcServer> CreateServer();
  DWORD Advise(IKelLoupeOutOfProcServer* server, IUnknown* sink);
  HRESULT Unadvise(IKelLoupeOutOfProcServer* server, DWORD cookie);
  // Connect, then the sink claims the id under the names the server will ask with (upper-cased), and the
  // resolution that binds it runs. Each Connect's resolution is done before the next Connect.
  LONG Connect(IKelLoupeOutOfProcServer* server, const std::u16string& serverName, const std::u16string& source,
               ServerSink* sink);
  std::string ErrorLog() const;

  kel::testing::PrivateWorld world_;
  std::map<std::u16string, std::unique_ptr<kel::logsource::LogSource>> sources_;

 private:
  std::vector<DWORD> cookies_;
};

// The real server as a process on a private bus of the test's own: the kit registered in the test's world (the
// monitors too, for plain tails beside the shared ones) and the server's activation file on that bus, so the
// first client's call starts it. A setting the server must start with is set before SetUp.
class ServerOnBusTest : public ::testing::Test {
 protected:
  void SetUp() override;
  static std::filesystem::path Server();

  kel::testing::PrivateWorld world_;
  std::unique_ptr<kel::testing::PrivateBus> bus_;
};

}  // namespace kel::loupe::testing
