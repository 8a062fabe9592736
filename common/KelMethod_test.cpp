/*
 * Checks how an error raised in a frame body reaches the caller: the HRESULT returned, the error
 * object on the thread, and the entries and properties inside it. Two small methods, one with a
 * pointer check and one with an assertion, play the components, and recorded line numbers let the
 * tests compare an entry's site with the real one. Further tests cover what a context does to a
 * stale error object, how a failure from a called object is chained, and how a saver protects an
 * error during clean-up. The thread's error object is the state that links these steps, so the
 * order of setting, constructing and taking matters.
 */
#include "common/KelMethod.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/com/Object.h"
#include "common/ChainError.h"
#include "common/KelErrorInfoSaver.h"
#include "common/KelRaise.h"
#include "common/TestSupport.h"
#include "platform/win/LastError.h"

namespace kel {
namespace {

// Two components with different ids, so that an entry shows which of them raised or extended an
// error.
constexpr GUID kClassA = MakeGuid("{DABD6005-1998-11D1-B9E5-00805FCD9693}");
constexpr GUID kItfA = MakeGuid("{DABD0005-1998-11D1-B9E5-00805FCD9693}");
constexpr GUID kClassB = MakeGuid("{DABD6004-1998-11D1-B9E5-00805FCD9693}");
constexpr GUID kItfB = MakeGuid("{DABD0003-1998-11D1-B9E5-00805FCD9693}");

// Makes an error object with the system's CreateErrorInfo, so it is not one of the kit's own and
// stands for an error left by other code.
ComPtr<IErrorInfo> ForeignError(std::u16string_view description, std::u16string_view source) {
  ComPtr<ICreateErrorInfo> create;
  EXPECT_EQ(CreateErrorInfo(create.Put()), S_OK);
  // The setters take a non-const, zero-terminated string, which a view does not provide, hence the
  // owned copies.
  std::u16string d(description), s(source);
  create->SetDescription(d.data());
  create->SetSource(s.data());
  return create.As<IErrorInfo>();
}

void SetThreadError(const ComPtr<IErrorInfo>& error) { SetErrorInfo(0, error.get()); }

// Written by GetName right before its check, so the test can compare the recorded line without a
// number fixed in the source.
int g_pointerCheckLine = 0;

// Component B's method: a pointer check.
HRESULT GetName(BSTR* pbstrName) {
  KelErrorContext ctx(kClassB, kItfB, u"GetName");
  return KelMethod(ctx, [&] {
    // The + 1 names the check on the very next line, so nothing may be put between the two.
    g_pointerCheckLine = __LINE__ + 1;
    KEL_CHECK_POINTER(ctx, pbstrName);
    *pbstrName = SysAllocString(u"name");
    return S_OK;
  });
}

int g_assertionLine = 0;

// Component A's method: an invariant of its own.
HRESULT Deliver(int queued) {
  KelErrorContext ctx(kClassA, kItfA, u"Deliver");
  return KelMethod(ctx, [&] {
    // The assertion must stay on the next line. Its condition is also expected word for word, as
    // "queued <= 3", in the EXPRESSION property.
    g_assertionLine = __LINE__ + 1;
    KEL_ASSERT(ctx, queued <= 3);
    return S_OK;
  });
}

TEST(MethodFrame, ASuccessfulBodyReturnsItsResult) {
  KelErrorContext ctx(kClassA, kItfA, u"Run");
  // S_FALSE rather than S_OK shows that the body's own success code comes through unchanged.
  EXPECT_EQ(KelMethod(ctx, [] { return S_FALSE; }), S_FALSE);
  Bstr name;
  EXPECT_EQ(GetName(name.Put()), S_OK);
  EXPECT_EQ(name.View(), u"name");
  EXPECT_FALSE(test::TakeThreadError());
}

TEST(MethodFrame, APointerCheckSetsAnErrorObjectWithPARAM) {
  // The check throws before the assignment, so the null pointer is never written through.
  EXPECT_EQ(GetName(nullptr), E_POINTER);
  auto view = test::TakeThreadKelError();
  EXPECT_EQ(view.result, E_POINTER);
  EXPECT_EQ(view.category, 1);
  EXPECT_EQ(view.code, 0xC000100Eu);
  ASSERT_EQ(view.entries.size(), 1u);
  EXPECT_EQ(view.entries[0].classId, kClassB);
  EXPECT_EQ(view.entries[0].interfaceId, kItfB);
  EXPECT_EQ(view.entries[0].function, u"GetName");
  EXPECT_EQ(view.entries[0].file, u"KelMethod_test.cpp");
  EXPECT_EQ(view.entries[0].line, g_pointerCheckLine);
  EXPECT_EQ(view.entries[0].description, u"Checking Pointer");
  ASSERT_EQ(view.properties.size(), 1u);
  // The macro turns the parameter's name into the PARAM value, so renaming pbstrName in GetName
  // also changes this expectation.
  EXPECT_EQ(view.properties[0], std::make_pair(std::u16string(u"PARAM"), std::u16string(u"pbstrName")));
}

TEST(MethodFrame, AValueCheckRejectsWithE_INVALIDARG) {
  KelErrorContext ctx(kClassA, kItfA, u"SetCount");
  LONG lCount = -1;
  EXPECT_EQ(KelMethod(ctx, [&] {
              // A count of -1 is nonzero and would pass KEL_CHECK_PARAM, which rejects only values
              // that test false. A range check therefore compares and throws by itself.
              if (lCount < 0) KelThrowParam(ctx, u"lCount");
              return S_OK;
            }),
            E_INVALIDARG);
  auto view = test::TakeThreadKelError();
  EXPECT_EQ(view.code, 0xC000100Du);
  ASSERT_EQ(view.entries.size(), 1u);
  EXPECT_EQ(view.entries[0].description, u"Checking Parameter");
  EXPECT_EQ(view.properties.at(0).second, u"lCount");
}

TEST(MethodFrame, ABrokenAssertionFailsWithE_UNEXPECTEDAndNamesItsCondition) {
  // 3 is the last value that satisfies queued <= 3, and 4 is the first that breaks it.
  EXPECT_EQ(Deliver(3), S_OK);
  EXPECT_FALSE(test::TakeThreadError());
  EXPECT_EQ(Deliver(4), E_UNEXPECTED);
  auto view = test::TakeThreadKelError();
  EXPECT_EQ(view.result, E_UNEXPECTED);
  // Category 0 with code 0 sets a broken invariant apart from rejected input, which has category 1
  // and a code of its own.
  EXPECT_EQ(view.category, 0);
  EXPECT_EQ(view.code, 0u);
  ASSERT_EQ(view.entries.size(), 1u);
  EXPECT_EQ(view.entries[0].description, u"Assertion Failed");
  EXPECT_EQ(view.entries[0].function, u"Deliver");
  EXPECT_EQ(view.entries[0].file, u"KelMethod_test.cpp");
  EXPECT_EQ(view.entries[0].line, g_assertionLine);
  ASSERT_EQ(view.properties.size(), 1u);
  EXPECT_EQ(view.properties[0], std::make_pair(std::u16string(u"EXPRESSION"), std::u16string(u"queued <= 3")));
}

TEST(MethodFrame, AFailureFromACalledMethodIsExtendedByItsCaller) {
  KelErrorContext ctx(kClassA, kItfA, u"Connect", u"CoKelLoupeOutOfProcServer");
  // This is the line of the KelMethod call. The check inside the body is one line further down,
  // which is why its entry is expected at line + 1. The three lines must stay together.
  const int line = __LINE__ + 1;
  HRESULT hr = KelMethod(ctx, [&] {
    KelCheckResult(ctx, GetName(nullptr), u"Get the name");
    return S_OK;
  });
  EXPECT_EQ(hr, E_POINTER);
  auto error = test::TakeThreadError();
  ASSERT_TRUE(error);
  Bstr description;
  EXPECT_EQ(error->GetDescription(description.Put()), S_OK);
  EXPECT_EQ(description.View(), u"Checking Pointer");
  auto view = test::Read(error.As<IKelErrorInfo>().get());
  // Chaining adds an entry but keeps the result and code that GetName set, so the first cause
  // stays visible to the caller.
  EXPECT_EQ(view.result, E_POINTER);
  EXPECT_EQ(view.code, 0xC000100Eu);
  ASSERT_EQ(view.entries.size(), 2u);
  EXPECT_EQ(view.entries[0].function, u"GetName");
  EXPECT_EQ(view.entries[0].description, u"Checking Pointer");
  EXPECT_EQ(view.entries[1].classId, kClassA);
  // ctx has an interface id, yet the added entry has none: KelCheckResult is not told which
  // interface the failed call went through. KelChainErrorFrom takes that id as an argument.
  EXPECT_EQ(view.entries[1].interfaceId, GUID_NULL);
  EXPECT_EQ(view.entries[1].function, u"CoKelLoupeOutOfProcServer - Connect");
  EXPECT_EQ(view.entries[1].file, u"KelMethod_test.cpp");
  EXPECT_EQ(view.entries[1].line, line + 1);
  EXPECT_EQ(view.entries[1].description, u"Get the name");
}

TEST(MethodFrame, APlainHResultLeavesTheThreadsErrorObjectAlone) {
  KelErrorContext ctx(kClassA, kItfA, u"Run");
  auto foreign = ForeignError(u"kept", u"");
  HRESULT hr = KelMethod(ctx, [&]() -> HRESULT {
    // Set only after ctx exists, because constructing a context drops the thread's error object.
    SetThreadError(foreign);
    KelThrowHResult(E_ABORT);
  });
  EXPECT_EQ(hr, E_ABORT);
  // Compares pointers, not texts, so a rebuilt object with the same description would fail here.
  EXPECT_EQ(test::TakeThreadError().get(), foreign.get());
}

TEST(MethodFrame, AnUnexpectedExceptionGivesE_UNEXPECTED) {
  KelErrorContext ctx(kClassA, kItfA, u"Run");
  // The recorded site comes from KelMethod's defaulted site argument, which belongs to the call
  // and not to the throw. The call must therefore stay on the next line.
  const int line = __LINE__ + 1;
  HRESULT hr = KelMethod(ctx, []() -> HRESULT { throw std::runtime_error("boom"); });
  EXPECT_EQ(hr, E_UNEXPECTED);
  auto view = test::TakeThreadKelError();
  EXPECT_EQ(view.result, E_UNEXPECTED);
  EXPECT_EQ(view.category, 0);
  EXPECT_EQ(view.code, 0u);
  ASSERT_EQ(view.entries.size(), 1u);
  EXPECT_EQ(view.entries[0].description, u"Unexpected Exception");
  EXPECT_EQ(view.entries[0].interfaceId, kItfA);
  EXPECT_EQ(view.entries[0].file, u"KelMethod_test.cpp");
  EXPECT_EQ(view.entries[0].line, line);
  // A thrown int ends in the same catch-all handler as a standard exception.
  EXPECT_EQ(KelMethod(ctx, []() -> HRESULT { throw 42; }), E_UNEXPECTED);
}

TEST(MethodFrame, AStructuredExceptionWithANegativeCodeBecomesTheResult) {
  KelErrorContext ctx(kClassA, kItfA, u"Run");
  HRESULT hr = KelMethod(ctx, []() -> HRESULT { throw SE_Exception(0xC0000005); });
  EXPECT_EQ(hr, static_cast<HRESULT>(0xC0000005));
  auto view = test::TakeThreadKelError();
  EXPECT_EQ(view.result, static_cast<HRESULT>(0xC0000005));
  // The exception's code is the result as it stands, while the object's code is moved up:
  // 0xC0000005 + 0x4000 = 0xC0004005.
  EXPECT_EQ(view.code, 0xC0004005u);
  EXPECT_EQ(view.category, 1);
  ASSERT_EQ(view.entries.size(), 1u);
  EXPECT_EQ(view.entries[0].description, u"Win32 Structured Exception");
}

TEST(MethodFrame, AStructuredExceptionWithTheTopBitClearKeepsTheResult) {
  KelErrorContext ctx(kClassA, kItfA, u"Run");
  // 0x40010005 is positive as a LONG, so the handler returns the result the frame already had,
  // here its starting value E_FAIL.
  EXPECT_EQ(KelMethod(ctx, []() -> HRESULT { throw SE_Exception(0x40010005); }), E_FAIL);
  EXPECT_FALSE(test::TakeThreadError());
  EXPECT_EQ(KelMethod(ctx,
                      [](HRESULT& result) {
                        // The assignment goes straight into the frame's result and survives the
                        // throw. A body that returns its HRESULT could not leave a value behind
                        // this way.
                        result = S_FALSE;
                        throw SE_Exception(0x40010005);
                      }),
            S_FALSE);
}

TEST(MethodFrame, ARaisedErrorWithItsOwnCodeCarriesItsProperties) {
  KelErrorContext ctx(kClassA, u"RunPipeThread");
  // ERROR_FILE_NOT_FOUND is 2, which HRESULT_FROM_WIN32 maps to 0x80070002. Nothing between here
  // and the throw may change the last error.
  SetLastError(ERROR_FILE_NOT_FOUND);
  HRESULT hr = KelMethod(ctx, [&]() -> HRESULT {
    KelThrowLastError(ctx, code::kOpenFailed, u"Open pipe", {{u"Pipe Name", u"\\\\.\\pipe\\KelLoupe_App"}, {u"CLSID", kClassB}});
  });
  EXPECT_EQ(hr, static_cast<HRESULT>(0x80070002));
  auto view = test::TakeThreadKelError();
  EXPECT_EQ(view.code, 0xC0047000u);
  EXPECT_EQ(view.category, 1);
  ASSERT_EQ(view.entries.size(), 1u);
  EXPECT_EQ(view.entries[0].interfaceId, GUID_NULL);
  EXPECT_EQ(view.entries[0].function, u"RunPipeThread");
  ASSERT_EQ(view.properties.size(), 2u);
  EXPECT_EQ(view.properties[0].first, u"Pipe Name");
  // The GUID was turned into its braced text when the property was made, so both properties read
  // back as strings.
  EXPECT_EQ(view.properties[1].second, u"{DABD6004-1998-11D1-B9E5-00805FCD9693}");
}

TEST(MethodFrame, AFailedCallWithoutALastErrorStillFails) {
  KelErrorContext ctx(kClassA, u"Run");
  // HRESULT_FROM_WIN32(0) is S_OK, which would report a failed call as a success.
  // KelThrowLastError puts E_FAIL in its place.
  SetLastError(0);
  EXPECT_EQ(KelMethod(ctx, [&]() -> HRESULT { KelThrowLastError(ctx, code::kCreateEventFailed, u"Create Event"); }),
            E_FAIL);
  EXPECT_EQ(test::TakeThreadKelError().result, E_FAIL);
}

TEST(MethodFrame, TheDiscardingFormLeavesNoErrorObject) {
  KelErrorContext ctx(kClassA, kItfA, u"Save");
  EXPECT_EQ(KelDiscardingMethod(ctx, [&]() -> HRESULT { KelThrowPointer(ctx, u"pStream"); }), E_POINTER);
  // The handler did set an error object on the thread; the frame drops it afterwards, so the
  // HRESULT is all that remains.
  EXPECT_FALSE(test::TakeThreadError());
  // The catch-all path makes an error object too, and it must vanish in the same way.
  EXPECT_EQ(KelDiscardingMethod(ctx, []() -> HRESULT { throw 1; }), E_UNEXPECTED);
  EXPECT_FALSE(test::TakeThreadError());
}

// --- The context --------------------------------------------------------------------------------------

TEST(ErrorContext, EveryConstructorDropsTheStaleErrorObject) {
  // One object serves all four rounds. It is put back on the thread before each constructor, which
  // must then take it off.
  auto stale = ForeignError(u"stale", u"");
  SetThreadError(stale);
  KelErrorContext a(kClassA, kItfA, u"M");
  EXPECT_FALSE(test::TakeThreadError());
  SetThreadError(stale);
  KelErrorContext b(kClassA, u"M");
  EXPECT_FALSE(test::TakeThreadError());
  SetThreadError(stale);
  KelErrorContext c(kClassA, kItfA, u"M", u"C");
  EXPECT_FALSE(test::TakeThreadError());
  SetThreadError(stale);
  KelErrorContext d(kClassA, u"M", u"C");
  EXPECT_FALSE(test::TakeThreadError());

  EXPECT_EQ(a.FunctionText(), u"M");
  EXPECT_EQ(b.InterfaceId(), GUID_NULL);
  // A class name goes in front of the function name, joined by " - ".
  EXPECT_EQ(c.FunctionText(), u"C - M");
  EXPECT_EQ(d.InterfaceId(), GUID_NULL);
  EXPECT_TRUE(d.HasClassName());
  EXPECT_FALSE(b.HasClassName());
}

TEST(ErrorContext, AnEmptyClassNameStillCountsAsGiven) {
  KelErrorContext ctx(kClassA, u"M", u"");
  EXPECT_EQ(ctx.FunctionText(), u" - M");
}

// --- Chaining -----------------------------------------------------------------------------------------

TEST(ChainError, AForeignErrorObjectIsReplacedAndItsTextsDropped) {
  KelErrorContext ctx(kClassA, kItfA, u"Run");
  HRESULT hr = KelMethod(ctx, [&]() -> HRESULT {
    // The foreign texts must not show up in the result. KelChainErrorFrom, given an inner object
    // that supports error info, would keep them as properties.
    SetThreadError(ForeignError(u"foreign text", u"Foreign.Source"));
    KelChainError(ctx, E_ACCESSDENIED, u"Call Foreign");
  });
  EXPECT_EQ(hr, E_ACCESSDENIED);
  auto view = test::TakeThreadKelError();
  EXPECT_EQ(view.code, 0xC0000E00u);
  EXPECT_EQ(view.category, 1);
  EXPECT_EQ(view.result, E_ACCESSDENIED);
  ASSERT_EQ(view.entries.size(), 1u);
  EXPECT_EQ(view.entries[0].interfaceId, kItfA);
  EXPECT_EQ(view.entries[0].description, u"Call Foreign");
  EXPECT_TRUE(view.properties.empty());
}

TEST(ChainError, NoErrorObjectGivesANewOne) {
  // Constructing the context clears the thread, so ChainError finds no error object and reports
  // 0xC0000E01.
  KelErrorContext ctx(kClassA, kItfA, u"Run");
  // ChainError hands the object back instead of throwing it, so no frame is needed here. The
  // reference in raw belongs to the test, which releases it after reading.
  IKelErrorInfo* raw = nullptr;
  const int line = __LINE__ + 1;
  ASSERT_TRUE(ChainError(ctx, E_HANDLE, u"Call Thing", &raw));
  auto view = test::Read(raw);
  raw->Release();
  EXPECT_EQ(view.code, 0xC0000E01u);
  EXPECT_EQ(view.result, E_HANDLE);
  ASSERT_EQ(view.entries.size(), 1u);
  EXPECT_EQ(view.entries[0].file, u"KelMethod_test.cpp");
  EXPECT_EQ(view.entries[0].line, line);
}

// An inner object that may or may not support error info for one interface.
struct IProbe : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{7A1E0002-0000-4000-8000-000000000002}");
  virtual void Nothing() = 0;
};

// Answers for IProbe with the HRESULT given at construction, S_OK or S_FALSE, so one class serves
// as both the supporting and the refusing inner object.
class CoSupporting final : public com::Object<CoSupporting, IProbe, ISupportErrorInfo> {
 public:
  explicit CoSupporting(HRESULT answer) : answer_(answer) {}
  void Nothing() override {}
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == IProbe::kIID ? answer_ : S_FALSE;
  }

 private:
  HRESULT answer_;
};

// Does not implement ISupportErrorInfo, so it cannot say whether an error object on the thread is
// its own.
class CoPlain final : public com::Object<CoPlain, IProbe> {
 public:
  void Nothing() override {}
};

TEST(ChainErrorFrom, EachStatusTellsWhyTheErrorWasNotExtended) {
  ComPtr<CoSupporting> supporting, refusing;
  ComPtr<CoPlain> plain;
  ASSERT_EQ(com::MakeObject(&supporting, S_OK), S_OK);
  ASSERT_EQ(com::MakeObject(&refusing, S_FALSE), S_OK);
  ASSERT_EQ(com::MakeObject(&plain), S_OK);
  // Each row gets one condition further than the row before: an inner object, ISupportErrorInfo,
  // support for IProbe, an error object on the thread. The last row meets all four but has a
  // foreign object. In the first three a foreign error is on the thread as well and must be
  // ignored.
  struct Case {
    const char* name;
    IUnknown* inner;
    bool foreignOnThread;
    DWORD status;
  } cases[] = {
      {"no inner object", nullptr, true, 0xC0000E04},
      {"no ISupportErrorInfo", static_cast<IProbe*>(plain.get()), true, 0xC0000E03},
      {"not for this interface", static_cast<IProbe*>(refusing.get()), true, 0xC0000E02},
      {"no error object", static_cast<IProbe*>(supporting.get()), false, 0xC0000E01},
      {"a foreign error object", static_cast<IProbe*>(supporting.get()), true, 0xC0000E00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KelErrorContext ctx(kClassA, kItfA, u"Run");
    HRESULT hr = KelMethod(ctx, [&]() -> HRESULT {
      if (c.foreignOnThread) SetThreadError(ForeignError(u"inner text", u"Inner.Source"));
      KelChainErrorFrom(ctx, E_HANDLE, c.inner, IProbe::kIID, u"Call Nothing");
    });
    EXPECT_EQ(hr, E_HANDLE);
    auto view = test::TakeThreadKelError();
    EXPECT_EQ(view.code, c.status);
    EXPECT_EQ(view.category, 1);
    EXPECT_EQ(view.result, E_HANDLE);
    ASSERT_EQ(view.entries.size(), 1u);
    EXPECT_EQ(view.entries[0].interfaceId, kItfA);
    EXPECT_EQ(view.entries[0].description, u"Call Nothing");
    // Only an inner object that vouches for its error info gets the foreign texts kept, the
    // description first and then the source.
    if (c.status == 0xC0000E00) {
      ASSERT_EQ(view.properties.size(), 2u);
      EXPECT_EQ(view.properties[0], std::make_pair(std::u16string(u"DESCRIPTION"), std::u16string(u"inner text")));
      EXPECT_EQ(view.properties[1], std::make_pair(std::u16string(u"SOURCE"), std::u16string(u"Inner.Source")));
    } else {
      EXPECT_TRUE(view.properties.empty());
    }
  }
}

TEST(ChainErrorFrom, AKitErrorObjectGetsAnEntryWithTheGivenInterface) {
  ComPtr<CoSupporting> inner;
  ASSERT_EQ(com::MakeObject(&inner, S_OK), S_OK);
  KelErrorContext ctx(kClassA, kItfA, u"Run");
  HRESULT hr = KelMethod(ctx, [&] {
    // GetName leaves a kit error object on the thread, so the next call extends that object
    // instead of making a new one.
    HRESULT inner_hr = GetName(nullptr);
    KelChainErrorFrom(ctx, inner_hr, static_cast<IProbe*>(inner.get()), IProbe::kIID, u"Call GetName");
    // Not reached: the chain call throws for E_POINTER, and the frame takes its result from the
    // error object.
    return S_OK;
  });
  EXPECT_EQ(hr, E_POINTER);
  auto view = test::TakeThreadKelError();
  EXPECT_EQ(view.code, 0xC000100Eu);
  ASSERT_EQ(view.entries.size(), 2u);
  // The added entry names the interface passed to KelChainErrorFrom, not kItfA from the context.
  EXPECT_EQ(view.entries[1].interfaceId, IProbe::kIID);
  EXPECT_EQ(view.entries[1].function, u"Run");
  EXPECT_EQ(view.properties.at(0).second, u"pbstrName");
}

// --- Saver --------------------------------------------------------------------------------------------

TEST(ErrorInfoSaver, PutsTheFirstErrorObjectBackAfterCleanUp) {
  KelErrorContext ctx(kClassA, kItfA, u"Run");
  HRESULT hr = KelMethod(ctx, [&] {
    HRESULT first = GetName(nullptr);
    {
      // Takes GetName's error off the thread for the length of this block and puts it back at the
      // end, so the failing clean-up in between leaves no trace.
      KelErrorInfoSaver saver;
      EXPECT_FALSE(test::TakeThreadError());
      EXPECT_EQ(GetName(nullptr), E_POINTER);  // clean-up that fails too
      test::TakeThreadError();
    }
    // The saved object is on the thread again, so this check extends it: one entry from GetName
    // and one from here make the two expected below.
    return KelCheckResult(ctx, first, u"Call GetName");
  });
  EXPECT_EQ(hr, E_POINTER);
  EXPECT_EQ(test::TakeThreadKelError().entries.size(), 2u);
}

TEST(ErrorInfoSaver, WithNothingSavedLeavesTheThreadAsItIs) {
  // Starts with an empty thread, so the saver has nothing to put back.
  test::TakeThreadError();
  auto later = ForeignError(u"later", u"");
  {
    KelErrorInfoSaver saver;
    SetThreadError(later);
  }
  // A saver that holds nothing must not clear the thread when it ends, or the error set inside the
  // block would be lost.
  EXPECT_EQ(test::TakeThreadError().get(), later.get());
}

}  // namespace
}  // namespace kel
