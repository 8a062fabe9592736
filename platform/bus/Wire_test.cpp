// An object that crosses by value is persisted once while it stays unchanged: an item delivered to many clients
// is saved for the first copy, and every further copy carries the same bytes; a change in between is sent as
// the object now is; and the layer lets go of the object when its thread next waits.
#include "platform/bus/internal/Wire.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/bus/internal/Batch.h"
#include "platform/com/Guid.h"
#include "platform/com/Object.h"
#include "platform/com/Persist.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/IdleHook.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"

namespace {

using kel::ComPtr;

const CLSID kNoteClass = kel::MakeGuid("{6A1F2C3D-4B5E-4F60-8172-93A4B5C6D7E8}");

// A persistable note that counts its saves and says when it has changed since the last one that cleared it.
class Note final : public kel::com::Object<Note, IPersistStream> {
 public:
  std::string text;
  int saves = 0;
  bool* gone = nullptr;
  bool dirty = true;
  ~Note() {
    if (gone) *gone = true;
  }
  void Set(std::string t) { text = std::move(t), dirty = true; }
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* id) override { return *id = kNoteClass, S_OK; }
  HRESULT STDMETHODCALLTYPE IsDirty() override { return dirty ? S_OK : S_FALSE; }
  HRESULT STDMETHODCALLTYPE Load(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Save(IStream* stream, BOOL clearDirty) override {
    ++saves;
    if (clearDirty) dirty = false;
    return stream->Write(text.data(), static_cast<ULONG>(text.size()), nullptr);
  }
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
};

std::string Sent(IUnknown* object, kel::bus::Connection& connection) {
  kel::bus::WireContext ctx{connection, ":1.1"};
  kel::bus::BatchEntry entry;
  EXPECT_GE(kel::bus::AppendObject(entry, object, IID_IUnknown, ctx), 0);
  return entry.Values();
}

TEST(ByValueCopies, AnUnchangedObjectIsPersistedOnceAndAChangedOneAgain) {
  kel::testing::PrivateWorld world;
  kel::testing::PrivateBus bus(world);
  // Objects of a class registered in process travel by value.
  kel::win::RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_CLASSES_ROOT, u"CLSID\\" + kel::GuidToString(kNoteClass) + u"\\InprocServer32"),
            ERROR_SUCCESS);
  kel::testing::OnApartment([] {
    std::shared_ptr<kel::bus::Connection> connection;
    ASSERT_EQ(kel::bus::Connection::ForThisThread(&connection), S_OK);
    bool gone = false;
    ComPtr<Note> note;
    ASSERT_EQ(kel::com::MakeObject(&note), S_OK);
    note->gone = &gone;
    note->Set("first");
    ComPtr<Note> other;
    ASSERT_EQ(kel::com::MakeObject(&other), S_OK);
    other->Set("other");

    const std::string first = Sent(note.get(), *connection);
    EXPECT_NE(first.find("first"), std::string::npos);
    for (int copy = 0; copy < 3; ++copy) EXPECT_EQ(Sent(note.get(), *connection), first);
    EXPECT_EQ(note->saves, 1);

    note->Set("second");
    const std::string second = Sent(note.get(), *connection);
    EXPECT_NE(second.find("second"), std::string::npos);
    EXPECT_EQ(second.find("first"), std::string::npos);
    EXPECT_EQ(note->saves, 2);

    // Another object in between is sent as itself, and the first one as it is after it.
    EXPECT_NE(Sent(other.get(), *connection).find("other"), std::string::npos);
    EXPECT_EQ(Sent(note.get(), *connection), second);

    // A thread about to wait lets go of the object: the last reference is then the caller's own.
    kel::win::RunIdleHook();
    note.Reset();
    EXPECT_TRUE(gone);
  });
}

}  // namespace
