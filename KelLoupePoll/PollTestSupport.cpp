/*
 * Lets a test hold a display-name parse open and drive the adapter as a client does.
 * BlockingScheme parks the parsing thread until Unblock and then forwards to another name; the
 * helpers create the poll object, connect it, take one item, and ask a loaded library whether it
 * may unload.
 */
#include "KelLoupePoll/PollTestSupport.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/com/Activation.h"
#include "platform/com/Bstr.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/Event.h"
#include "platform/win/Wait.h"

namespace kel::loupe::testing {

// Manual-reset and never reset here, so one Unblock releases the parses waiting now and lets later
// ones straight through.
BlockingScheme::BlockingScheme() : released_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

void BlockingScheme::Unblock() { SetEvent(released_.get()); }

HRESULT BlockingScheme::ParseDisplayName(IBindCtx* pbc, LPOLESTR, ULONG* pchEaten, IMoniker** ppmkOut) {
  entered = true;
  WaitForSingleObject(released_.get(), INFINITE);
  HRESULT hr = MkParseDisplayName(pbc, forwardTo.c_str(), pchEaten, ppmkOut);
  parsed = true;
  return hr;
}

ComPtr<IKelLoupePoll> NewPoll() {
  ComPtr<IKelLoupePoll> poll;
  EXPECT_EQ(CoCreateInstance(CLSID_KelLoupePoll, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(poll.Put())), S_OK);
  return poll;
}

HRESULT Connect(IKelLoupePoll* poll, const char16_t* server, const char16_t* source, LONG inProcess) {
  kel::Bstr s(server), r(source);
  return poll->Connect(s.get(), r.get(), inProcess);
}

ComPtr<IKelLoupeLogItem> NextItem(IKelLoupePoll* poll, DWORD ms) {
  LONG ready = 0;
  EXPECT_EQ(poll->WaitForLogItem(static_cast<LONG>(ms), &ready), S_OK);
  ComPtr<IKelLoupeLogItem> item;
  if (ready) {
    EXPECT_EQ(poll->PollLogItem(item.Put()), S_OK);
  }
  return item;
}

HRESULT CanUnloadNow(const char* libraryFileName) {
  std::string path = (kel::testing::BinDir() / libraryFileName).string();
  // RTLD_NOLOAD only finds a library that is already in the process, so the question cannot load
  // it; the handle found still counts as a reference, which dlclose gives back.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!library) {
    ADD_FAILURE() << libraryFileName << " is not loaded";
    return E_FAIL;
  }
  auto canUnload = reinterpret_cast<HRESULT (*)()>(dlsym(library, "DllCanUnloadNow"));
  HRESULT hr = canUnload ? canUnload() : E_FAIL;
  dlclose(library);
  return hr;
}

}  // namespace kel::loupe::testing
