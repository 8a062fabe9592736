/*
 * Exercises both sides of late-bound calling: objects that answer IDispatch from a description,
 * and the client helper that calls them. Most dispatch tests create a CoTestSubject, call it
 * through InvokeNatural with arguments in natural order, and check the HRESULT, the result variant
 * and the rgvarg index of a bad argument. Two local classes cover what that subject cannot:
 * CoUndescribed has a library that lacks its interface, and RecordingSink shows exactly what
 * InvokeByDispid sends. Error information belongs to the thread, so tests that leave some behind
 * clear it before they end.
 */
#include "platform/com/DispatchImpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/DispatchCall.h"
#include "platform/com/typelibtest/TestSubject.h"

namespace {

using kel::Bstr;
using kel::ComPtr;
using kel::Variant;
using kel::com::testlib::CoTestSubject;

// Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
// After a failed creation the caller would hold a null pointer.
ComPtr<IDispatch> MakeSubject(bool supportsErrorInfo = true) {
  ComPtr<IDispatch> disp;
  EXPECT_EQ(kel::com::CreateObject<CoTestSubject>(nullptr, IID_PPV_ARGS(disp.Put()), supportsErrorInfo), S_OK);
  return disp;
}

// Calls with arguments given first to last, as a script would write them.
struct Call {
  HRESULT hr;
  Variant result;
  // Starts at a value no real index has, so an index of 0 can be told from one that was never
  // written.
  UINT argErr = 0xFFFFFFFFu;
};
// A by-reference argument held in a Variant (clearing a by-reference variant frees nothing).
Variant Ref(VARTYPE vt, void* target) {
  Variant v;
  v.vt = static_cast<VARTYPE>(vt | VT_BYREF);
  v.byref = target;
  return v;
}

// Builds DISPPARAMS by hand instead of using InvokeByDispid, so the object's side is tested
// independently of the client helper.
Call InvokeNatural(IDispatch* disp, DISPID id, const std::vector<Variant>& args, WORD flags = DISPATCH_METHOD,
                   EXCEPINFO* excep = nullptr) {
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());  // borrowed: args keeps the values
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  // An exact comparison: only a pure put names its argument, and a combination such as
  // DISPATCH_METHOD | DISPATCH_PROPERTYGET passes none.
  if (flags == DISPATCH_PROPERTYPUT) {
    params.rgdispidNamedArgs = &put;
    params.cNamedArgs = 1;
  }
  Call call;
  call.hr = disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, &call.result, excep, &call.argErr);
  return call;
}

std::u16string Text(const VARIANT& v) {
  return v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : std::u16string();
}

// These must agree with the DISPIDs in the test library. kName serves both the property's get and
// its put; the flags choose between them.
constexpr DISPID kAdd = 1, kName = 2, kGetFilter = 3, kFail = 4, kDescribe = 5, kTwice = 6, kEcho = 7;

TEST(DispatchInvoke, ConvertsValueArgumentsAndReturnsTheRetval) {
  auto disp = MakeSubject();
  // Two cases below hold pointers to these locals, so they must live until the loop ends. The
  // expected sums follow from them: 40 + 2 = 42 through the LONG, and 7 + 1 = 8 through the
  // variant.
  LONG byRefLong = 40;
  Variant inner = Variant::I4(7);
  struct Case {
    const char* what;
    std::vector<Variant> args;
    double sum;
  } cases[] = {
      {"exact types", {Variant::I4(2), Variant::I2(3)}, 5},
      {"numbers converted", {Variant::R8(2.0), Variant::I4(3)}, 5},
      {"text converted", {Variant::Str(u"12"), Variant::Str(u"-2")}, 10},
      {"by-reference read through", {Ref(VT_I4, &byRefLong), Variant::I2(2)}, 42},
      {"variant reference read through", {Ref(VT_VARIANT, &inner), Variant::I2(1)}, 8},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Call call = InvokeNatural(disp.get(), kAdd, c.args);
    ASSERT_EQ(call.hr, S_OK);
    ASSERT_EQ(call.result.vt, VT_R8);
    EXPECT_EQ(call.result.dblVal, c.sum);
  }
}

// The expected codes also fix the order of the checks. Calling Add as a put with one argument
// gives a missing member, not a bad count, because the lookup comes first.
TEST(DispatchInvoke, RejectsWrongCountsTypesAndMembers) {
  auto disp = MakeSubject();
  struct Case {
    const char* what;
    DISPID id;
    std::vector<Variant> args;
    WORD flags;
    HRESULT hr;
    // Counted from the end: in a call with two arguments a bad first one gives 1 and a bad second
    // one gives 0.
    UINT argErr;  // rgvarg index, checked for type errors
  } cases[] = {
      {"too few", kAdd, {Variant::I4(1)}, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT, 0},
      {"too many", kAdd, {Variant::I4(1), Variant::I2(2), Variant::I2(3)}, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT, 0},
      {"retval passed as argument", kGetFilter, {Variant::Str(u"a")}, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT, 0},
      {"text that is no number, first argument", kAdd, {Variant::Str(u"abc"), Variant::I2(1)}, DISPATCH_METHOD,
       DISP_E_TYPEMISMATCH, 1},
      {"object for a number, second argument", kAdd, {Variant::I4(1), Variant::Unknown(nullptr)}, DISPATCH_METHOD,
       DISP_E_TYPEMISMATCH, 0},
      {"out of range for a 16-bit parameter", kAdd, {Variant::I4(1), Variant::I4(70000)}, DISPATCH_METHOD,
       DISP_E_OVERFLOW, 0},
      {"value for a by-reference parameter", kTwice, {Variant::I4(3)}, DISPATCH_METHOD, DISP_E_TYPEMISMATCH, 0},
      {"number for an interface", kEcho, {Variant::I4(3)}, DISPATCH_METHOD, DISP_E_TYPEMISMATCH, 0},
      {"unknown DISPID", 99, {}, DISPATCH_METHOD, DISP_E_MEMBERNOTFOUND, 0},
      {"method called as property put", kAdd, {Variant::I4(1)}, DISPATCH_PROPERTYPUT, DISP_E_MEMBERNOTFOUND, 0},
      {"property called as method", kName, {}, DISPATCH_METHOD, DISP_E_MEMBERNOTFOUND, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Call call = InvokeNatural(disp.get(), c.id, c.args, c.flags);
    EXPECT_EQ(call.hr, c.hr);
    // Only conversion failures set the index; for the other codes the argErr in the table is a
    // filler.
    if (c.hr == DISP_E_TYPEMISMATCH || c.hr == DISP_E_OVERFLOW) {
      EXPECT_EQ(call.argErr, c.argErr);
    }
    // A rejected call must not leave a value behind for the caller to free.
    EXPECT_EQ(call.result.vt, VT_EMPTY);
  }
}

// The same two arguments are used throughout, so each refusal comes from the one thing changed: a
// named argument, a riid other than IID_NULL, or missing DISPPARAMS.
TEST(DispatchInvoke, RejectsNamedArgumentsAndForeignInterfaceIds) {
  auto disp = MakeSubject();
  VARIANT args[2] = {Variant::I2(1), Variant::I4(2)};  // scalars: nothing to free
  DISPID named = 0;
  // One of the two arguments is named. The array is already in rgvarg order, with the SHORT first
  // and the LONG last.
  DISPPARAMS params{args, &named, 2, 1};
  Variant result;
  EXPECT_EQ(disp->Invoke(kAdd, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), DISP_E_NONAMEDARGS);
  params.cNamedArgs = 0;
  EXPECT_EQ(disp->Invoke(kAdd, IID_IKelTestSubject, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
  EXPECT_EQ(disp->Invoke(kAdd, IID_NULL, 0, DISPATCH_METHOD, nullptr, &result, nullptr, nullptr), E_INVALIDARG);
}

TEST(DispatchInvoke, PropertyPutNeedsItsNamedArgumentAndGetReadsItBack) {
  auto disp = MakeSubject();
  Call put = InvokeNatural(disp.get(), kName, {Variant::Str(u"Loupe")}, DISPATCH_PROPERTYPUT);
  ASSERT_EQ(put.hr, S_OK);
  // The combined flags allow a method or a property get. kName has no method, so the get is found.
  Call get = InvokeNatural(disp.get(), kName, {}, DISPATCH_METHOD | DISPATCH_PROPERTYGET);
  ASSERT_EQ(get.hr, S_OK);
  EXPECT_EQ(Text(get.result), u"Loupe");

  Variant value = Variant::Str(u"ignored");
  // The value is present but cNamedArgs is 0, which gives DISP_E_PARAMNOTFOUND. The get that
  // follows proves the setter was not reached, since the old name is still there.
  DISPPARAMS unnamed{&value, nullptr, 1, 0};
  EXPECT_EQ(disp->Invoke(kName, IID_NULL, 0, DISPATCH_PROPERTYPUT, &unnamed, nullptr, nullptr, nullptr),
            DISP_E_PARAMNOTFOUND);
  Call again = InvokeNatural(disp.get(), kName, {}, DISPATCH_PROPERTYGET);
  EXPECT_EQ(Text(again.result), u"Loupe");
}

// With no result variant the returned string has no receiver, so the call must free it itself.
TEST(DispatchInvoke, RetvalWithoutResultVariantIsFreed) {
  auto disp = MakeSubject();
  ASSERT_EQ(InvokeNatural(disp.get(), kName, {Variant::Str(u"x")}, DISPATCH_PROPERTYPUT).hr, S_OK);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // The leak checker of the sanitizer build sees a BSTR that is not freed.
  EXPECT_EQ(disp->Invoke(kName, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, nullptr, nullptr, nullptr), S_OK);
}

TEST(DispatchInvoke, ByReferenceOutParametersReceiveTheValue) {
  auto disp = MakeSubject();
  {
    // The reference type matches the parameter exactly, so the method writes straight into this
    // BSTR.
    Bstr filter;
    Call call = InvokeNatural(disp.get(), kGetFilter, {Variant::Str(u"srv"), Ref(VT_BSTR, filter.Put())});
    ASSERT_EQ(call.hr, S_OK);
    EXPECT_EQ(filter.View(), u"Sev=1;srv");
  }
  {
    // The parameter is [out], so the 5 is never read or converted. After the call the holder is
    // cleared and takes over the method's string.
    Variant holder = Variant::I4(5);  // whatever it held is replaced
    Call call = InvokeNatural(disp.get(), kGetFilter, {Variant::Str(u"h"), Ref(VT_VARIANT, &holder)});
    ASSERT_EQ(call.hr, S_OK);
    EXPECT_EQ(Text(holder), u"Sev=1;h");
  }
  {
    LONG wrong = 0;
    Call call = InvokeNatural(disp.get(), kGetFilter, {Variant::Str(u"h"), Ref(VT_I4, &wrong)});
    EXPECT_EQ(call.hr, DISP_E_TYPEMISMATCH);
    // The reference is the second of two arguments, so it sits at rgvarg[0].
    EXPECT_EQ(call.argErr, 0u);
  }
}

TEST(DispatchInvoke, InOutParametersStartFromTheCallersValue) {
  auto disp = MakeSubject();
  // Matches the parameter type, so the method doubles the caller's LONG in place: 21 becomes 42.
  LONG value = 21;
  ASSERT_EQ(InvokeNatural(disp.get(), kTwice, {Ref(VT_I4, &value)}).hr, S_OK);
  EXPECT_EQ(value, 42);

  Variant holder = Variant::Str(u"5");  // converted on the way in, written back as the described type
  ASSERT_EQ(InvokeNatural(disp.get(), kTwice, {Ref(VT_VARIANT, &holder)}).hr, S_OK);
  ASSERT_EQ(holder.vt, VT_I4);
  EXPECT_EQ(holder.lVal, 10);

  Variant notNumber = Variant::Str(u"five");
  Call call = InvokeNatural(disp.get(), kTwice, {Ref(VT_VARIANT, &notNumber)});
  EXPECT_EQ(call.hr, DISP_E_TYPEMISMATCH);
  // The conversion failed in a temporary and nothing was written back, so the caller still has its
  // text.
  EXPECT_EQ(Text(notNumber), u"five");
}

TEST(DispatchInvoke, PassesVariantsBooleansAndDates) {
  auto disp = MakeSubject();
  Call call = InvokeNatural(disp.get(), kDescribe, {Variant::Str(u"v"), Variant::I4(1), Variant::R8(2.5)});
  ASSERT_EQ(call.hr, S_OK);
  // The leading 8 is VT_BSTR, the type of the variant as the caller gave it: a VARIANT parameter
  // is passed without conversion. The integer 1 has become a true boolean and the double 2.5 a
  // date.
  EXPECT_EQ(Text(call.result), u"8|T|2.5|v");
  call = InvokeNatural(disp.get(), kDescribe, {Variant::I2(3), Variant::Bool(false), Variant::Date(45000)});
  ASSERT_EQ(call.hr, S_OK);
  // Here the variant is a VT_I2, hence the leading 2.
  EXPECT_EQ(Text(call.result), u"2|F|45000");
}

TEST(DispatchInvoke, InterfaceArgumentsAreQueriedAndReferencesBalance) {
  ComPtr<CoTestSubject> subject;
  ASSERT_EQ(kel::com::MakeObject(&subject, true), S_OK);
  IDispatch* disp = static_cast<IKelTestSubject*>(subject.get());
  // Read before the call and compared after the inner block has closed, when the argument and the
  // result have both released their references.
  const ULONG before = subject->RefCount();
  {
    // Given as IUnknown: the method takes IKelTestSubject*, so the argument is queried for it.
    disp->AddRef();  // for the argument variant, which releases it
    Call call = InvokeNatural(disp, kEcho, {Variant::Unknown(static_cast<IUnknown*>(disp))});
    ASSERT_EQ(call.hr, S_OK);
    ASSERT_EQ(call.result.vt, VT_DISPATCH);
    EXPECT_EQ(call.result.pdispVal, disp);
  }
  EXPECT_EQ(subject->RefCount(), before);

  ComPtr<ICreateErrorInfo> stranger;  // answers neither IDispatch nor IKelTestSubject
  ASSERT_EQ(CreateErrorInfo(stranger.Put()), S_OK);
  // Detach hands the only reference to the argument variant, which releases it. The argument has
  // an acceptable type, VT_UNKNOWN, so it is the failed query that gives the mismatch.
  Call call = InvokeNatural(disp, kEcho, {Variant::Unknown(stranger.Detach())});
  EXPECT_EQ(call.hr, DISP_E_TYPEMISMATCH);
  EXPECT_EQ(call.argErr, 0u);
}

TEST(DispatchInvoke, FailureWithErrorInfoBecomesAnException) {
  auto disp = MakeSubject(true);
  EXCEPINFO excep{};
  Call call = InvokeNatural(disp.get(), kFail, {Variant::I4(E_ACCESSDENIED)}, DISPATCH_METHOD, &excep);
  EXPECT_EQ(call.hr, DISP_E_EXCEPTION);
  // The method's own code survives here, since the returned HRESULT only says that an exception
  // took place.
  EXPECT_EQ(excep.scode, E_ACCESSDENIED);
  EXPECT_EQ(Bstr(excep.bstrSource).View(), u"KelTestSubject");
  EXPECT_EQ(Bstr(excep.bstrDescription).View(), u"Failing on purpose");
  EXPECT_EQ(excep.dwHelpContext, 42u);
  kel::com::ClearExcepInfo(&excep);
  ComPtr<IErrorInfo> left;
  EXPECT_EQ(GetErrorInfo(0, left.Put()), S_FALSE) << "the error object moved into EXCEPINFO";

  // Without EXCEPINFO the caller gets the method's own result.
  call = InvokeNatural(disp.get(), kFail, {Variant::I4(E_ACCESSDENIED)});
  EXPECT_EQ(call.hr, E_ACCESSDENIED);
  // That last call had nowhere to put the error details, so they would stay on this thread and
  // reach later tests.
  SetErrorInfo(0, nullptr);
}

// The same kind of failure from an object that does not answer ISupportErrorInfo: the EXCEPINFO is
// left alone even though the caller supplied one.
TEST(DispatchInvoke, FailureWithoutErrorInfoSupportKeepsTheMethodsResult) {
  auto disp = MakeSubject(false);
  EXCEPINFO excep{};
  Call call = InvokeNatural(disp.get(), kFail, {Variant::I4(E_INVALIDARG)}, DISPATCH_METHOD, &excep);
  EXPECT_EQ(call.hr, E_INVALIDARG);
  EXPECT_EQ(excep.bstrDescription, nullptr);
  SetErrorInfo(0, nullptr);
}

// The first id belongs to the member and the others are parameter positions: add, B, a gives kAdd,
// 1, 0. When the member is unknown its parameters are not searched, so Nope, a leaves both
// unknown.
TEST(DispatchGetIDsOfNames, FindsMembersAndParametersWithoutRegardToCase) {
  auto disp = MakeSubject();
  struct Case {
    std::vector<std::u16string> names;
    HRESULT hr;
    std::vector<DISPID> ids;
  } cases[] = {
      {{u"Add"}, S_OK, {kAdd}},
      {{u"gETfILTER"}, S_OK, {kGetFilter}},
      {{u"NAME"}, S_OK, {kName}},
      {{u"add", u"B", u"a"}, S_OK, {kAdd, 1, 0}},
      {{u"Add", u"c"}, DISP_E_UNKNOWNNAME, {kAdd, DISPID_UNKNOWN}},
      {{u"Nope", u"a"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN, DISPID_UNKNOWN}},
      {{u"Ad"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(kel::ToUtf8(c.names[0]));
    std::vector<LPOLESTR> names;
    for (auto& n : c.names) names.push_back(n.data());
    // The filler shows that ids are overwritten on failure as well.
    std::vector<DISPID> ids(names.size(), 12345);
    EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, names.data(), static_cast<UINT>(names.size()), 0, ids.data()), c.hr);
    EXPECT_EQ(ids, c.ids);
  }
  LPOLESTR name = const_cast<LPOLESTR>(u"Add");
  DISPID id = 0;
  EXPECT_EQ(disp->GetIDsOfNames(IID_IKelTestSubject, &name, 1, 0, &id), DISP_E_UNKNOWNINTERFACE);
}

TEST(DispatchTypeInfo, OneTypeInfoForTheDualInterfaceKeptByTheObject) {
  auto disp = MakeSubject();
  UINT count = 0;
  ASSERT_EQ(disp->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ComPtr<ITypeInfo> first, second, none;
  ASSERT_EQ(disp->GetTypeInfo(0, 0, first.Put()), S_OK);
  ASSERT_EQ(disp->GetTypeInfo(0, 0, second.Put()), S_OK);
  // The same pointer both times, because the object creates its type library once and keeps it.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(disp->GetTypeInfo(1, 0, none.Put()), DISP_E_BADINDEX);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(first->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, IID_IKelTestSubject);
  first->ReleaseTypeAttr(attr);
  // The type info outlives the object that handed it out.
  disp = nullptr;
  BSTR name = nullptr;
  ASSERT_EQ(first->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Bstr::Adopt(name).View(), u"IKelTestSubject");
}

// A class whose library does not describe its interface: a programming error, answered without calling.
class CoUndescribed final
    : public kel::com::Object<CoUndescribed, kel::com::DispatchImpl<CoUndescribed, IKelTestSubject>> {
 public:
  static const kel::com::TypeLibraryDescription& TypeLibrary() {
    // Holds one type that is not IKelTestSubject. It is static because the library description
    // refers to it and is returned by reference.
    static constexpr kel::com::TypeDescription kOnlyEvents[] = {kel::com::testlib::kTypes[1]};
    static constexpr kel::com::TypeLibraryDescription kLibrary{LIBID_KelTestLib, 1, 0, u"Partial", kOnlyEvents};
    return kLibrary;
  }
  // These overrides only make the class concrete. If a call got through, E_FAIL would show up in
  // place of the expected E_UNEXPECTED.
  HRESULT STDMETHODCALLTYPE Add(LONG, SHORT, double*) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE get_Name(BSTR*) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE put_Name(BSTR) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE GetFilter(BSTR, BSTR*) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE Fail(LONG) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE Describe(VARIANT, VARIANT_BOOL, DATE, BSTR*) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE Twice(LONG*) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE Echo(IKelTestSubject*, IDispatch**) override { return E_FAIL; }
};

TEST(DispatchInvoke, MissingDescriptionIsUnexpectedNotACrash) {
  ComPtr<IDispatch> disp;
  ASSERT_EQ(kel::com::CreateObject<CoUndescribed>(nullptr, IID_PPV_ARGS(disp.Put())), S_OK);
  LPOLESTR name = const_cast<LPOLESTR>(u"Add");
  DISPID id = 0;
  EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), E_UNEXPECTED);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(disp->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), E_UNEXPECTED);
  ComPtr<ITypeInfo> info;
  // GetTypeInfo does not go through the validated description. It builds the type library and asks
  // it for the interface's GUID, so the code differs.
  EXPECT_EQ(disp->GetTypeInfo(0, 0, info.Put()), TYPE_E_ELEMENTNOTFOUND);
}

// A sink as a client writes it: answers by DISPID and records what it was given.
class RecordingSink final : public kel::com::Object<RecordingSink, IDispatch> {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* p) override { *p = 0; return S_OK; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO*, UINT*) override {
    lastId = id;
    lastFlags = flags;
    lastLcid = lcid;
    nullIid = riid == IID_NULL;
    texts.clear();
    // Text gives an empty string for anything but a BSTR, so an argument of another type is still
    // counted but appears blank.
    for (UINT i = 0; i < params->cArgs; ++i) texts.push_back(Text(params->rgvarg[i]));
    // Overwrites result without clearing it, which is why the caller must pass an empty variant.
    if (id == 2 && result) {
      result->vt = VT_BSTR;
      result->bstrVal = SysAllocString(u"Sev=2");
    }
    // DISPIDs 2 and 3 succeed and the rest are unknown, which lets a test see a callee's failure
    // come back unchanged.
    return id == 2 || id == 3 ? S_OK : DISP_E_MEMBERNOTFOUND;
  }
  DISPID lastId = 0;
  WORD lastFlags = 0;
  LCID lastLcid = 0;
  bool nullIid = false;
  std::vector<std::u16string> texts;  // rgvarg order
};

TEST(InvokeByDispid, ReversesTheArgumentsForTheCallee) {
  ComPtr<RecordingSink> sink;
  ASSERT_EQ(kel::com::MakeObject(&sink), S_OK);
  Variant result;
  ASSERT_EQ(kel::com::InvokeByDispid(sink.get(), 2, {Variant::Str(u"server"), Variant::Str(u"source")}, &result), S_OK);
  EXPECT_EQ(sink->lastId, 2);
  EXPECT_EQ(sink->lastFlags, DISPATCH_METHOD);
  EXPECT_EQ(sink->lastLcid, LOCALE_USER_DEFAULT);
  EXPECT_TRUE(sink->nullIid);
  // Server was given first and arrives last.
  EXPECT_EQ(sink->texts, (std::vector<std::u16string>{u"source", u"server"}));
  EXPECT_EQ(Text(result), u"Sev=2");
  EXPECT_EQ(kel::com::InvokeByDispid(sink.get(), 1, {}), DISP_E_MEMBERNOTFOUND);
  // A null target is refused with an error code.
  EXPECT_EQ(kel::com::InvokeByDispid(nullptr, 1, {}), E_POINTER);
}

// Joins the client helper to a described object. The put succeeds only if the helper names its
// value DISPID_PROPERTYPUT, because InvokeDescribed refuses one without it.
TEST(InvokeByDispid, CallsDescribedObjectsWithOutParametersAndPropertyPuts) {
  auto disp = MakeSubject();
  Bstr filter;
  ASSERT_EQ(kel::com::InvokeByDispid(disp.get(), kGetFilter, {Variant::Str(u"here"), kel::com::ByRef(VT_BSTR, filter.Put())}),
            S_OK);
  EXPECT_EQ(filter.View(), u"Sev=1;here");
  ASSERT_EQ(kel::com::InvokeByDispid(disp.get(), kName, {Variant::Str(u"put")}, nullptr, nullptr, DISPATCH_PROPERTYPUT),
            S_OK);
  Variant name;
  ASSERT_EQ(kel::com::InvokeByDispid(disp.get(), kName, {}, &name, nullptr, DISPATCH_PROPERTYGET), S_OK);
  EXPECT_EQ(Text(name), u"put");
}

}  // namespace
