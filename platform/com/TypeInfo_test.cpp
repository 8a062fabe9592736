/*
 * Exercises the ITypeLib and ITypeInfo objects built from a static library description, using the
 * test library as the subject. The tests go from lookup by GUID and index, through function,
 * parameter and coclass data, to calls made through ITypeInfo::Invoke on both a dual interface and
 * a plain dispinterface. The last two cover lifetime, where a type info must hold its library and
 * the owning module, and the refusal of a malformed description. Attribute and function
 * descriptors are released on the object that supplied them, after their fields have been read.
 */
#include "platform/com/TypeInfo.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/com/DispatchImpl.h"
#include "platform/com/typelibtest/TestSubject.h"

namespace {

using kel::Bstr;
using kel::ComPtr;
using kel::Variant;
namespace testlib = kel::com::testlib;

// EXPECT_EQ records a failure but lets the function return, which ASSERT_EQ cannot do in a
// function with a result. The caller then holds an empty pointer.
ComPtr<ITypeLib> MakeLibrary() {
  ComPtr<ITypeLib> library;
  EXPECT_EQ(kel::com::CreateTypeLib(testlib::kLibrary, library.Put()), S_OK);
  return library;
}

ComPtr<ITypeInfo> InfoOf(ITypeLib* library, REFGUID guid) {
  ComPtr<ITypeInfo> info;
  EXPECT_EQ(library->GetTypeInfoOfGuid(guid, info.Put()), S_OK);
  return info;
}

// The cases stand in the library's own type order, since the loop index serves both as the case
// number and as the type index. Reordering the described types means reordering this table.
TEST(TypeLib, FindsEachTypeByGuidAndIndex) {
  auto library = MakeLibrary();
  ASSERT_EQ(library->GetTypeInfoCount(), 3u);
  struct Case {
    GUID guid;
    TYPEKIND kind;
    const char16_t* name;
  } cases[] = {
      {IID_IKelTestSubject, TKIND_DISPATCH, u"IKelTestSubject"},
      {DIID__IKelTestEvents, TKIND_DISPATCH, u"_IKelTestEvents"},
      {CLSID_KelTestSubject, TKIND_COCLASS, u"KelTestSubject"},
  };
  for (UINT i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto info = InfoOf(library.get(), cases[i].guid);
    ComPtr<ITypeInfo> byIndex;
    ASSERT_EQ(library->GetTypeInfo(i, byIndex.Put()), S_OK);
    EXPECT_EQ(byIndex.get(), info.get()) << "one object per type";
    TYPEKIND kind{};
    ASSERT_EQ(library->GetTypeInfoType(i, &kind), S_OK);
    EXPECT_EQ(kind, cases[i].kind);
    BSTR name = nullptr;
    ASSERT_EQ(library->GetDocumentation(static_cast<INT>(i), &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(Bstr::Adopt(name).View(), cases[i].name);
    ComPtr<ITypeLib> container;
    // Starts at a value no valid index has here, so the check below fails if GetContainingTypeLib
    // leaves it unwritten.
    UINT index = 99;
    ASSERT_EQ(info->GetContainingTypeLib(container.Put(), &index), S_OK);
    EXPECT_EQ(container.get(), library.get());
    EXPECT_EQ(index, i);
  }
  ComPtr<ITypeInfo> none;
  EXPECT_EQ(library->GetTypeInfoOfGuid(kel::MakeGuid("{7A1E20FF-0000-4000-8000-0000000000A1}"), none.Put()),
            TYPE_E_ELEMENTNOTFOUND);
  // The valid indexes are 0 to 2, so 3 is the first one past the end.
  EXPECT_EQ(library->GetTypeInfo(3, none.Put()), TYPE_E_ELEMENTNOTFOUND);

  TLIBATTR* attr = nullptr;
  ASSERT_EQ(library->GetLibAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, LIBID_KelTestLib);
  EXPECT_EQ(attr->wMajorVerNum, 1);
  EXPECT_EQ(attr->wMinorVerNum, 0);
  library->ReleaseTLibAttr(attr);
  // Index -1 asks for the name and doc string of the library itself instead of one of its types.
  BSTR name = nullptr, doc = nullptr;
  ASSERT_EQ(library->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(Bstr::Adopt(name).View(), u"KelTestLib");
  EXPECT_EQ(Bstr::Adopt(doc).View(), u"Type info tests");
}

TEST(TypeInfo, DescribesTheDualInterface) {
  auto library = MakeLibrary();
  auto info = InfoOf(library.get(), IID_IKelTestSubject);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, IID_IKelTestSubject);
  EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
  EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDUAL);
  EXPECT_EQ(attr->cFuncs, 8);
  EXPECT_EQ(attr->cImplTypes, 0);
  // The table has 7 inherited slots, 3 from IUnknown and 4 from IDispatch, followed by the 8
  // described functions, which makes 15 pointers.
  EXPECT_EQ(attr->cbSizeVft, 15 * sizeof(void*));
  info->ReleaseTypeAttr(attr);

  FUNCDESC* add = nullptr;
  // GetFuncDesc takes a zero-based position, not a member id: position 0 holds the function with
  // id 1.
  ASSERT_EQ(info->GetFuncDesc(0, &add), S_OK);
  EXPECT_EQ(add->memid, 1);
  EXPECT_EQ(add->invkind, INVOKE_FUNC);
  // oVft is a byte offset. The first own method follows the 7 inherited slots, so with 8-byte
  // pointers it is 56.
  EXPECT_EQ(add->oVft, 7 * static_cast<SHORT>(sizeof(void*)));
  ASSERT_EQ(add->cParams, 3);
  EXPECT_EQ(add->lprgelemdescParam[0].tdesc.vt, VT_I4);
  EXPECT_EQ(add->lprgelemdescParam[1].tdesc.vt, VT_I2);
  EXPECT_EQ(add->lprgelemdescParam[1].paramdesc.wParamFlags, PARAMFLAG_FIN);
  // The C++ method returns an HRESULT and delivers its double through a last pointer parameter.
  // The description keeps that shape: VT_PTR to VT_R8, flagged as out and retval.
  ASSERT_EQ(add->lprgelemdescParam[2].tdesc.vt, VT_PTR);
  EXPECT_EQ(add->lprgelemdescParam[2].tdesc.lptdesc->vt, VT_R8);
  EXPECT_EQ(add->lprgelemdescParam[2].paramdesc.wParamFlags, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
  EXPECT_EQ(add->elemdescFunc.tdesc.vt, VT_HRESULT);
  info->ReleaseFuncDesc(add);

  FUNCDESC* put = nullptr;
  ASSERT_EQ(info->GetFuncDesc(2, &put), S_OK);
  EXPECT_EQ(put->memid, 2);
  EXPECT_EQ(put->invkind, INVOKE_PROPERTYPUT);
  info->ReleaseFuncDesc(put);
  FUNCDESC* none = nullptr;
  EXPECT_EQ(info->GetFuncDesc(8, &none), TYPE_E_ELEMENTNOTFOUND);

  // The array has one place more than the names expected, so a wrongly reported retval name would
  // show up as a count of 4.
  BSTR names[4] = {};
  UINT count = 0;
  ASSERT_EQ(info->GetNames(1, names, 4, &count), S_OK);
  ASSERT_EQ(count, 3u) << "the retval parameter has no name to call it by";
  std::vector<std::u16string> got;
  // Adopt takes over each returned BSTR, so it is freed once its text has been copied into the
  // vector.
  for (UINT i = 0; i < count; ++i) got.emplace_back(Bstr::Adopt(names[i]).View());
  EXPECT_EQ(got, (std::vector<std::u16string>{u"Add", u"a", u"b"}));
  EXPECT_EQ(info->GetNames(99, names, 4, &count), TYPE_E_ELEMENTNOTFOUND);

  LPOLESTR name = const_cast<LPOLESTR>(u"twice");
  MEMBERID id = 0;
  ASSERT_EQ(info->GetIDsOfNames(&name, 1, &id), S_OK);
  EXPECT_EQ(id, 6);
}

TEST(TypeInfo, CoclassNamesItsDefaultAndDefaultSourceInterfaces) {
  auto library = MakeLibrary();
  auto coclass = InfoOf(library.get(), CLSID_KelTestSubject);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(coclass->GetTypeAttr(&attr), S_OK);
  ASSERT_EQ(attr->typekind, TKIND_COCLASS);
  // Copied out because attr must not be read after ReleaseTypeAttr, while the loop below still
  // needs the count.
  const WORD implemented = attr->cImplTypes;
  coclass->ReleaseTypeAttr(attr);
  ASSERT_EQ(implemented, 2);

  // The way a connection point client finds the event interface of a class.
  GUID source = GUID_NULL;
  for (UINT i = 0; i < implemented; ++i) {
    INT flags = 0;
    ASSERT_EQ(coclass->GetImplTypeFlags(i, &flags), S_OK);
    // The comparison is exact, so an interface that is merely the default, or merely a source, is
    // passed over. Without a match, source stays GUID_NULL and the check after the loop fails.
    if (flags != (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)) continue;
    HREFTYPE ref = 0;
    // An implemented type is reached in two steps: its index gives a reference handle, and
    // GetRefTypeInfo turns the handle into a type info.
    ASSERT_EQ(coclass->GetRefTypeOfImplType(i, &ref), S_OK);
    ComPtr<ITypeInfo> events;
    ASSERT_EQ(coclass->GetRefTypeInfo(ref, events.Put()), S_OK);
    TYPEATTR* eventsAttr = nullptr;
    ASSERT_EQ(events->GetTypeAttr(&eventsAttr), S_OK);
    source = eventsAttr->guid;
    events->ReleaseTypeAttr(eventsAttr);
  }
  EXPECT_EQ(source, DIID__IKelTestEvents);
  HREFTYPE ref = 0;
  EXPECT_EQ(coclass->GetRefTypeOfImplType(2, &ref), TYPE_E_ELEMENTNOTFOUND);
  // kTypes[2] is the coclass, the third type in the library's order. Here the default incoming
  // interface is wanted, the counterpart of the event interface found above.
  EXPECT_EQ(kel::com::DefaultInterfaceOf(testlib::kTypes[2], false)[0], IID_IKelTestSubject);
}

TEST(TypeInfo, InvokeCallsTheInstanceThroughTheDescription) {
  auto library = MakeLibrary();
  auto info = InfoOf(library.get(), IID_IKelTestSubject);
  ComPtr<IKelTestSubject> subject;
  ASSERT_EQ(kel::com::CreateObject<testlib::CoTestSubject>(nullptr, IID_PPV_ARGS(subject.Put()), true), S_OK);
  // DISPPARAMS holds arguments last to first, so args[0] is b and args[1] is a. The I2 and I4
  // values match the declared parameter types, and 30 + 5 comes back as the double 35.0.
  VARIANT args[2] = {Variant::I2(5), Variant::I4(30)};  // b, a
  DISPPARAMS params{args, nullptr, 2, 0};
  Variant result;
  UINT argErr = 0;
  ASSERT_EQ(info->Invoke(subject.get(), 1, DISPATCH_METHOD, &params, &result, nullptr, &argErr), S_OK);
  ASSERT_EQ(result.vt, VT_R8);
  EXPECT_EQ(result.dblVal, 35.0);
  // Without an instance there is nothing to call, and the otherwise valid arguments make the null
  // pointer the reason for the error.
  EXPECT_EQ(info->Invoke(nullptr, 1, DISPATCH_METHOD, &params, &result, nullptr, &argErr), E_INVALIDARG);
}

// A plain dispinterface has no vtable methods: Invoke hands the call to the instance's own IDispatch.
class CountingSink final : public kel::com::Object<CountingSink, IDispatch> {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* p) override { *p = 0; return S_OK; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    lastId = id;
    lastArgs = params->cArgs;
    return S_OK;
  }
  DISPID lastId = 0;
  UINT lastArgs = 0;
};

TEST(TypeInfo, InvokeOnADispinterfaceGoesToTheSinksInvoke) {
  auto library = MakeLibrary();
  auto info = InfoOf(library.get(), DIID__IKelTestEvents);
  ComPtr<CountingSink> sink;
  ASSERT_EQ(kel::com::MakeObject(&sink), S_OK);
  VARIANT text = Variant::I4(1);
  DISPPARAMS params{&text, nullptr, 1, 0};
  // ITypeInfo::Invoke takes the instance as an untyped pointer, so it must be converted to
  // IDispatch* before its type is lost; the callee can then use it as that interface.
  ASSERT_EQ(info->Invoke(static_cast<IDispatch*>(sink.get()), 3, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(sink->lastId, 3);
  EXPECT_EQ(sink->lastArgs, 1u);
}

TEST(TypeInfo, TypeInfoKeepsItsLibraryAndTheOwnersModuleAlive) {
  // Declared before info, so the module is destroyed after the last reference that could still
  // unlock it.
  kel::com::Module owner;
  ComPtr<ITypeInfo> info;
  {
    ComPtr<ITypeLib> library;
    ASSERT_EQ(kel::com::CreateTypeLib(testlib::kLibrary, library.Put(), &owner), S_OK);
    EXPECT_EQ(owner.LockCount(), 1);
    info = InfoOf(library.get(), DIID__IKelTestEvents);
  }
  // The library pointer is gone, but the type info still holds the library and through it the
  // lock. Releasing info below brings the count to 0.
  EXPECT_EQ(owner.LockCount(), 1);
  BSTR name = nullptr;
  ASSERT_EQ(info->GetDocumentation(3, &name, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Bstr::Adopt(name).View(), u"OnMessage");
  info = nullptr;
  EXPECT_EQ(owner.LockCount(), 0);
}

TEST(TypeInfo, MalformedDescriptionIsRefused) {
  // Two types share one GUID, which would make a lookup by GUID ambiguous. Creation must fail and
  // leave the output pointer empty.
  static constexpr kel::com::TypeDescription kTwice[] = {
      {IID_IKelTestSubject, u"A", kel::com::TypeKind::DispatchInterface},
      {IID_IKelTestSubject, u"B", kel::com::TypeKind::DispatchInterface},
  };
  static constexpr kel::com::TypeLibraryDescription kBad{LIBID_KelTestLib, 1, 0, u"Bad", kTwice};
  ComPtr<ITypeLib> library;
  EXPECT_EQ(kel::com::CreateTypeLib(kBad, library.Put()), E_INVALIDARG);
  EXPECT_FALSE(library);
}

}  // namespace
