/*
 * Tests the description format from both ends: what a binding derives from a member pointer, and
 * what run-time validation says about whole libraries. The good library comes from the shared test
 * fixture, while the bad ones are built here as one-type libraries, each with a single planted
 * fault.
 */
#include "platform/com/TypeDescription.h"

#include <gtest/gtest.h>

#include "platform/com/typelibtest/TestTypeLibrary.h"

namespace {

using namespace kel::com;

TEST(TypeDescription, BindingRecordsTheSignatureAndTheVtableSlot) {
  const MemberBinding& twice = *Bind<&IKelTestSubject::Twice>;
  ASSERT_EQ(twice.args.size(), 1u);
  EXPECT_EQ(twice.args[0].kind, ArgKind::I4);
  EXPECT_TRUE(twice.args[0].byRef);
  const MemberBinding& echo = *Bind<&IKelTestSubject::Echo>;
  ASSERT_EQ(echo.args.size(), 2u);
  EXPECT_EQ(echo.args[0].kind, ArgKind::Interface);
  EXPECT_EQ(*echo.args[0].iid, IID_IKelTestSubject);
  EXPECT_TRUE(echo.args[0].dispatch);
  EXPECT_TRUE(echo.args[1].byRef);
  // Slot 7 is the first after those of IUnknown and IDispatch, so Add is the first method of the
  // interface itself.
  EXPECT_EQ(Bind<&IKelTestSubject::Add>->vtableSlot(), 7);
  EXPECT_EQ(Bind<&IKelTestSubject::Echo>->vtableSlot(), 14);
}

TEST(TypeDescription, TheTestLibraryIsValid) {
  std::string why;
  EXPECT_EQ(ValidateTypeLibrary(testlib::kLibrary, &why), S_OK) << why;
}

// Faults the builders cannot see, written as plain aggregates the way a hand-made table could have them.
TEST(TypeDescription, ValidationFindsFaultsInHandWrittenTables) {
  static const ParamDescription kOneLong[] = {{u"lCode", VT_I4}};
  static const ParamDescription kOneShort[] = {{u"lCode", VT_I2}};
  // Slot 12 passes the lower bound of 7, so only the comparison with the method's real slot can
  // reject it.
  static const MemberDescription kWrongSlot[] = {
      {u"Fail", 4, InvokeKind::Method, 12, kOneLong, Bind<&IKelTestSubject::Fail>}};
  static const MemberDescription kWrongType[] = {
      {u"Fail", 4, InvokeKind::Method, 11, kOneShort, Bind<&IKelTestSubject::Fail>}};
  static const MemberDescription kUnbound[] = {{u"Fail", 4, InvokeKind::Method, 11, kOneLong, nullptr}};
  // The first entry is valid throughout; the second repeats its DISPID and kind, and the differing
  // name does not help.
  static const MemberDescription kSameId[] = {
      {u"Fail", 4, InvokeKind::Method, 11, kOneLong, Bind<&IKelTestSubject::Fail>},
      {u"Again", 4, InvokeKind::Method, 11, kOneLong, Bind<&IKelTestSubject::Fail>}};
  static const MemberDescription kBoundEvent[] = {
      {u"OnFail", 4, InvokeKind::Method, 11, kOneLong, Bind<&IKelTestSubject::Fail>}};
  // The interface is missing simply because the library under test holds nothing but the class.
  static const ImplementedInterface kMissing[] = {{DIID__IKelTestEvents, true, true}};

  struct Case {
    const char* what;
    TypeDescription type;
    // Matching the reason as well as the code proves that the planted fault was found, since every
    // fault returns E_INVALIDARG.
    const char* fault;  // part of the reason given
  } cases[] = {
      {"slot differs from the method's", {IID_IKelTestSubject, u"I", TypeKind::DualInterface, kWrongSlot},
       "but the method is at slot 11"},
      {"parameter type differs", {IID_IKelTestSubject, u"I", TypeKind::DualInterface, kWrongType}, "do not match"},
      {"dual member without binding", {IID_IKelTestSubject, u"I", TypeKind::DualInterface, kUnbound}, "no binding"},
      {"DISPID used twice", {IID_IKelTestSubject, u"I", TypeKind::DualInterface, kSameId}, "used twice"},
      {"event bound to a method", {DIID__IKelTestEvents, u"E", TypeKind::DispatchInterface, kBoundEvent}, "bound"},
      {"class names a missing interface", {CLSID_KelTestSubject, u"C", TypeKind::CoClass, {}, kMissing},
       "no interface of the library"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The span views the case's own type without copying it, so the case must outlive the library.
    TypeLibraryDescription library{LIBID_KelTestLib, 1, 0, u"L", std::span<const TypeDescription>(&c.type, 1)};
    std::string why;
    EXPECT_EQ(ValidateTypeLibrary(library, &why), E_INVALIDARG);
    EXPECT_NE(why.find(c.fault), std::string::npos) << why;
  }
}

}  // namespace
