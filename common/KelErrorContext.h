#pragma once
// What an error entry says about the method it arose in: class, interface, method name and an optional
// class name. One per method call, built on entry.
#include <string>
#include <string_view>

#include "platform/com/Guid.h"

namespace kel {

class KelErrorContext {
 public:
  // Each constructor, as its last step, takes the thread's COM error object and releases it, so a method
  // never starts with a stale error object. The names are zero-terminated literals (or text that outlives
  // the context); they are only measured when an error needs them, so entering a method stays cheap.
  // Without an interface id the zero GUID is used (internal methods, thread bodies).
  KelErrorContext(REFCLSID classId, REFIID interfaceId, const char16_t* method);
  KelErrorContext(REFCLSID classId, const char16_t* method);
  KelErrorContext(REFCLSID classId, REFIID interfaceId, const char16_t* method, const char16_t* className);
  KelErrorContext(REFCLSID classId, const char16_t* method, const char16_t* className);

  const CLSID& ClassId() const { return classId_; }
  const IID& InterfaceId() const { return interfaceId_; }
  std::u16string_view MethodName() const { return method_ ? method_ : u""; }
  std::u16string_view ClassName() const { return className_ ? className_ : u""; }
  bool HasClassName() const { return hasClassName_; }
  // Class name, " - " and method name when a class name was given, else the method name alone.
  std::u16string FunctionText() const;

 private:
  CLSID classId_;
  IID interfaceId_;
  const char16_t* method_;
  const char16_t* className_;
  bool hasClassName_;
};

}  // namespace kel
