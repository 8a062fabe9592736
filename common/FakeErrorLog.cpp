/*
 * Registers a class factory under CLSID_KelServiceManager, so that code which activates that class
 * in this process gets a log that stores what it receives. Each LogError call turns its record
 * into an ErrorView and appends it to a file-wide list, which Records returns.
 */
#include "common/FakeErrorLog.h"

#include <gtest/gtest.h>

#include "platform/com/Activation.h"
#include "platform/com/Object.h"

namespace kel::test {

namespace {

// Shared by every log object the factory creates; constructing a FakeErrorLog empties it.
std::vector<ErrorView> g_records;

ErrorView ReadRecord(IKelErrorRecord* record) {
  // The record view has the same reading methods as the error object.
  ComPtr<IKelErrorInfo> error;
  // If the query fails, the pointer stays null and an empty view is stored, so the call still
  // counts as a record.
  record->QueryInterface(IID_PPV_ARGS(error.Put()));
  return error ? Read(error.get()) : ErrorView{};
}

class CoFakeLog final : public com::Object<CoFakeLog, IKelErrorLog> {
 public:
  HRESULT STDMETHODCALLTYPE LogError(IKelErrorRecord* pRecord) override {
    g_records.push_back(ReadRecord(pRecord));
    return S_OK;
  }
};

class CoFakeLogFactory final : public com::Object<CoFakeLogFactory, IClassFactory> {
 public:
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    return com::CreateObject<CoFakeLog>(outer, riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

}  // namespace

FakeErrorLog::FakeErrorLog() {
  g_records.clear();
  ComPtr<IClassFactory> factory;
  EXPECT_EQ(com::CreateObject<CoFakeLogFactory>(nullptr, IID_PPV_ARGS(factory.Put())), S_OK);
  EXPECT_EQ(CoRegisterClassObject(CLSID_KelServiceManager, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                  &cookie_),
            S_OK);
}

FakeErrorLog::~FakeErrorLog() { CoRevokeClassObject(cookie_); }

const std::vector<ErrorView>& FakeErrorLog::Records() const { return g_records; }

}  // namespace kel::test
