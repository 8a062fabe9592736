/*
 * Checks marshaling by watching the object's reference count after each step: one reference for
 * the test's own pointer, one for a live record and one for each pointer unmarshaled. CoCounter
 * goes through the standard record, while CoFreeCounter aggregates the free-threaded marshaler and
 * is also called from two threads. Each test that marshals an object brings the count back to 1,
 * so a leaked or doubly released reference shows up as a wrong number.
 */
#include "platform/com/Marshal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/com/MemoryStream.h"
#include "platform/com/Object.h"

namespace {

using kel::ComPtr;

struct ICounter : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{7A1E0003-0000-4000-8000-000000000003}");
  virtual LONG Increment() = 0;
};

// Neither test class implements this interface, so asking for it must end in E_NOINTERFACE.
struct IOther : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{7A1E0004-0000-4000-8000-000000000004}");
};

// A plain object: marshaled through the standard record.
class CoCounter final : public kel::com::Object<CoCounter, ICounter> {
 public:
  LONG Increment() override { return ++count_; }

 private:
  std::atomic<LONG> count_{0};
};

// A free-threaded object: IMarshal comes from the aggregated free-threaded marshaler.
class CoFreeCounter final : public kel::com::Object<CoFreeCounter, ICounter> {
 public:
  // Passing the object's own identity as the outer makes the marshaler part of this object: its
  // IMarshal counts references here and leads back to this IUnknown.
  HRESULT FinalConstruct() { return CoCreateFreeThreadedMarshaler(Identity(), marshaler_.Put()); }
  // Forwards IMarshal alone to the marshaler. The pointer handed out counts on the outer object,
  // so the caller releases it like any other interface of this object.
  HRESULT QueryExtraInterface(REFIID riid, void** ppv) {
    if (riid == IID_IMarshal) return marshaler_->QueryInterface(riid, ppv);
    return E_NOINTERFACE;
  }
  LONG Increment() override { return ++count_; }

 private:
  // Atomic because two threads increment it without a lock; with a plain LONG, increments could be
  // lost.
  std::atomic<LONG> count_{0};
  // Keeps the marshaler alive as long as the object. This must not count as a reference on the
  // object itself, or the object would hold itself alive and the count could never be 1.
  ComPtr<IUnknown> marshaler_;
};

// Release returns the count left after undoing the AddRef, so this reads the count without
// changing it. The number is dependable only while no other thread adds or drops references.
template <class T>
ULONG Refs(const ComPtr<T>& p) {
  p->AddRef();
  return p->Release();
}

LARGE_INTEGER Zero() { return LARGE_INTEGER{}; }

TEST(Marshal, NormalMarshalCarriesOneReferenceOnce) {
  ComPtr<CoCounter> object;
  ASSERT_EQ(kel::com::MakeObject(&object), S_OK);
  ComPtr<IStream> stream;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()), S_OK);
  ASSERT_EQ(CoMarshalInterface(stream.get(), __uuidof(ICounter), static_cast<ICounter*>(object.get()), MSHCTX_INPROC,
                               nullptr, MSHLFLAGS_NORMAL),
            S_OK);
  EXPECT_EQ(Refs(object), 2u);  // the marshaled reference
  // Marshaling left the position behind the record, and unmarshaling reads from the position.
  ASSERT_EQ(stream->Seek(Zero(), STREAM_SEEK_SET, nullptr), S_OK);
  ComPtr<ICounter> got;
  ASSERT_EQ(CoUnmarshalInterface(stream.get(), IID_PPV_ARGS(got.Put())), S_OK);
  // Equal addresses show that no proxy stands between the caller and the object.
  EXPECT_EQ(got.get(), static_cast<ICounter*>(object.get()));
  EXPECT_EQ(Refs(object), 2u);  // it became ours
  got = nullptr;
  EXPECT_EQ(Refs(object), 1u);

  // The same bytes again: the reference was consumed, nothing dangles.
  ASSERT_EQ(stream->Seek(Zero(), STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(CoUnmarshalInterface(stream.get(), IID_PPV_ARGS(got.Put())), CO_E_OBJNOTCONNECTED);
  EXPECT_FALSE(got);
}

TEST(Marshal, ReleaseMarshalDataDropsAReferenceNeverUnmarshaled) {
  ComPtr<CoCounter> object;
  ASSERT_EQ(kel::com::MakeObject(&object), S_OK);
  ComPtr<IStream> stream;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(__uuidof(ICounter), static_cast<ICounter*>(object.get()),
                                                  stream.Put()),
            S_OK);
  // One reference belongs to object, the other to the record in the stream.
  EXPECT_EQ(Refs(object), 2u);
  ASSERT_EQ(CoReleaseMarshalData(stream.get()), S_OK);
  EXPECT_EQ(Refs(object), 1u);
  // Releasing read the record and moved past it, so go back to offer the same bytes a second time.
  ASSERT_EQ(stream->Seek(Zero(), STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(CoReleaseMarshalData(stream.get()), CO_E_OBJNOTCONNECTED);
}

TEST(Marshal, TableMarshalUnmarshalsUntilReleased) {
  ComPtr<CoCounter> object;
  ASSERT_EQ(kel::com::MakeObject(&object), S_OK);
  ComPtr<IStream> stream;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()), S_OK);
  ASSERT_EQ(CoMarshalInterface(stream.get(), __uuidof(ICounter), static_cast<ICounter*>(object.get()), MSHCTX_INPROC,
                               nullptr, MSHLFLAGS_TABLESTRONG),
            S_OK);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(stream->Seek(Zero(), STREAM_SEEK_SET, nullptr), S_OK);
    ComPtr<IUnknown> got;
    ASSERT_EQ(CoUnmarshalInterface(stream.get(), IID_PPV_ARGS(got.Put())), S_OK);
    // Three are object, the table record and got. The end of each pass drops got, so the second
    // pass counts 3 again and the loop leaves 2.
    EXPECT_EQ(Refs(object), 3u);
  }
  EXPECT_EQ(Refs(object), 2u);
  ASSERT_EQ(stream->Seek(Zero(), STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(CoReleaseMarshalData(stream.get()), S_OK);
  EXPECT_EQ(Refs(object), 1u);
}

TEST(Marshal, FailuresLeakNoReference) {
  ComPtr<CoCounter> object;
  ASSERT_EQ(kel::com::MakeObject(&object), S_OK);
  ComPtr<IStream> stream;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()), S_OK);
  // An interface the object lacks is refused at marshal time.
  EXPECT_EQ(CoMarshalInterface(stream.get(), __uuidof(IOther), static_cast<ICounter*>(object.get()), MSHCTX_INPROC,
                               nullptr, MSHLFLAGS_NORMAL),
            E_NOINTERFACE);
  EXPECT_EQ(Refs(object), 1u);

  // Unmarshaling for an interface it lacks still consumes the marshaled reference.
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(__uuidof(ICounter), static_cast<ICounter*>(object.get()),
                                                  stream.Put()),
            S_OK);
  ComPtr<IOther> other;
  // Detach hands over the stream reference, because the call releases the stream itself; a ComPtr
  // still holding it would release it twice.
  EXPECT_EQ(CoGetInterfaceAndReleaseStream(stream.Detach(), IID_PPV_ARGS(other.Put())), E_NOINTERFACE);
  EXPECT_EQ(Refs(object), 1u);

  // Not marshal data, or cut short.
  ComPtr<IStream> garbage;
  // The 40 bytes are the 39 characters and the terminating null. Wrong content gives E_INVALIDARG,
  // unlike the shortened record below, which gives STG_E_READFAULT.
  ASSERT_EQ(kel::com::CreateMemoryStream("this is not a record at all, not at all", 40, garbage.Put()), S_OK);
  ComPtr<IUnknown> got;
  EXPECT_EQ(CoUnmarshalInterface(garbage.get(), IID_PPV_ARGS(got.Put())), E_INVALIDARG);
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(__uuidof(ICounter), static_cast<ICounter*>(object.get()),
                                                  stream.Put()),
            S_OK);
  // The cast relies on the marshaling call having created a MemoryStream. The view stays valid
  // because nothing writes to the stream before its bytes are copied into cut.
  auto whole = static_cast<kel::com::MemoryStream*>(stream.get())->Content();
  ComPtr<IStream> cut;
  ASSERT_EQ(kel::com::CreateMemoryStream(whole.data(), whole.size() - 1, cut.Put()), S_OK);
  EXPECT_EQ(CoUnmarshalInterface(cut.get(), IID_PPV_ARGS(got.Put())), STG_E_READFAULT);
  // The failed read of the shortened copy did not consume the reference, so the full record can
  // still release it and bring the count from 2 to 1.
  ASSERT_EQ(CoReleaseMarshalData(stream.get()), S_OK);
  EXPECT_EQ(Refs(object), 1u);
  EXPECT_EQ(CoUnmarshalInterface(nullptr, IID_PPV_ARGS(got.Put())), E_INVALIDARG);
}

TEST(FreeThreadedMarshaler, AggregatesIntoItsOuterObject) {
  ComPtr<CoFreeCounter> object;
  ASSERT_EQ(kel::com::MakeObject(&object), S_OK);
  ComPtr<IMarshal> marshal = object.As<IMarshal>();
  ASSERT_TRUE(marshal);
  EXPECT_EQ(marshal.As<IUnknown>().get(), object.As<IUnknown>().get());  // one identity
  EXPECT_EQ(Refs(object), 2u);  // the marshaler's references count on the outer
  CLSID cls{};
  ASSERT_EQ(marshal->GetUnmarshalClass(__uuidof(ICounter), nullptr, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL, &cls), S_OK);
  EXPECT_EQ(cls, kel::MakeGuid("{0000033A-0000-0000-C000-000000000046}"));
  marshal = nullptr;
  EXPECT_EQ(Refs(object), 1u);

  ComPtr<IUnknown> standalone;
  // With no outer object the marshaler stands alone and still answers to IMarshal.
  ASSERT_EQ(CoCreateFreeThreadedMarshaler(nullptr, standalone.Put()), S_OK);
  EXPECT_TRUE(standalone.As<IMarshal>());
}

TEST(FreeThreadedMarshaler, ObjectIsUsedDirectlyFromTwoThreads) {
  ComPtr<CoFreeCounter> object;
  ASSERT_EQ(kel::com::MakeObject(&object), S_OK);
  auto* original = static_cast<ICounter*>(object.get());
  constexpr int kCalls = 10000;
  std::vector<std::thread> threads;
  std::atomic<int> sameObject{0};
  for (int t = 0; t < 2; ++t) {
    // A raw pointer, since ownership moves to the thread: the unmarshaling call there releases the
    // stream, and this side must not.
    IStream* stream = nullptr;
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(__uuidof(ICounter), original, &stream), S_OK);
    // Capturing sameObject by reference is sound because the threads are joined before it goes out
    // of scope. A thread that fails to unmarshal returns early and leaves the tally below 2.
    threads.emplace_back([stream, original, &sameObject] {
      ComPtr<ICounter> counter;
      if (CoGetInterfaceAndReleaseStream(stream, IID_PPV_ARGS(counter.Put())) != S_OK) return;
      if (counter.get() == original) ++sameObject;
      for (int i = 0; i < kCalls; ++i) counter->Increment();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sameObject.load(), 2);
  // Two threads with 10000 calls each leave 20000, so this call returns 20001; a lost increment
  // would make it smaller.
  EXPECT_EQ(object->Increment(), 2 * kCalls + 1);
  // Each thread dropped its pointer on leaving the lambda, and the joins make sure that has
  // happened before the count is read.
  EXPECT_EQ(Refs(object), 1u);
}

}  // namespace
