// The XML that busctl tree and busctl's object listing read for exported objects: the kit's objects with their
// methods and argument types.
#include <set>

#include "platform/bus/internal/Batch.h"
#include "platform/bus/internal/Descriptions.h"
#include "platform/bus/internal/Proxy.h"
#include "platform/bus/internal/Stub.h"
#include "platform/bus/internal/Wire.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/com/ErrorInfo.h"
#include "platform/win/Text.h"

namespace kel::bus {
namespace {

// Leaves the node element open: ReplyWithObjectXml appends interfaces and child nodes and then
// writes the closing tag. It starts the reply for every path, so a path with nothing exported
// still describes Introspectable.
constexpr char kHeader[] =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n"
    " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "  <method name=\"Introspect\"><arg name=\"xml\" type=\"s\" direction=\"out\"/></method>\n"
    " </interface>\n";

// DescribedXml quotes this inside an XML comment, so the text must not contain a double hyphen.
// The literals below spell the same annotation out themselves.
constexpr char kNoReply[] = "<annotation name=\"org.freedesktop.DBus.Method.NoReply\" value=\"true\"/>";

// Goes into the answer for an exported object whatever its interface list holds. QueryInterface
// replies with a bare hr; this is the call Proxy::QueryInterface makes for an interface it does
// not know yet.
constexpr char kUnknown[] =
    " <interface name=\"org.kel.IUnknown\">\n"
    "  <method name=\"QueryInterface\"><arg name=\"iid\" type=\"s\" direction=\"in\"/>"
    "<arg name=\"hr\" type=\"i\" direction=\"out\"/></method>\n"
    "  <method name=\"Release\"><arg name=\"count\" type=\"u\" direction=\"in\"/>"
    "<annotation name=\"org.freedesktop.DBus.Method.NoReply\" value=\"true\"/></method>\n"
    "  <method name=\"Share\"><arg name=\"peer\" type=\"s\" direction=\"in\"/>"
    "<arg name=\"iid\" type=\"s\" direction=\"in\"/>"
    "<annotation name=\"org.freedesktop.DBus.Method.NoReply\" value=\"true\"/></method>\n"
    " </interface>\n";

// Answered at the object root: one-way calls that travel together (Batch.h).
constexpr char kBatchXml[] =
    " <interface name=\"org.kel.Batch\">\n"
    "  <method name=\"Calls\"><arg name=\"calls\" type=\"ay\" direction=\"in\"/>"
    "<annotation name=\"org.freedesktop.DBus.Method.NoReply\" value=\"true\"/></method>\n"
    " </interface>\n";

// Pairs an interface id with finished XML. The iid is a reference, so an entry must name a
// constant that lives as long as the table, not a temporary.
struct HandWrittenXml {
  const IID& iid;
  const char* xml;
};

// These signatures have to agree with what the facets in Proxy.cpp write and read. For example,
// Next is listed as returning a((sosay)u), and EnumFacet::Next enters an array of exactly that
// element type. Where there is an hr it is the first out argument, and an object reference is
// spelled (sosay). The ids are the same six that Proxy::MakeFacet handles by name, so a change to
// one list belongs in the other too.
const HandWrittenXml kHandWritten[] = {
    {IID_IClassFactory,
     " <interface name=\"org.kel.IClassFactory\">\n"
     "  <method name=\"CreateInstance\"><arg name=\"iid\" type=\"s\" direction=\"in\"/>"
     "<arg name=\"hr\" type=\"i\" direction=\"out\"/><arg name=\"object\" type=\"(sosay)\" direction=\"out\"/></method>\n"
     "  <method name=\"LockServer\"><arg name=\"lock\" type=\"b\" direction=\"in\"/>"
     "<arg name=\"hr\" type=\"i\" direction=\"out\"/></method>\n"
     " </interface>\n"},
    {IID_IConnectionPointContainer,
     " <interface name=\"org.kel.IConnectionPointContainer\">\n"
     "  <method name=\"FindConnectionPoint\"><arg name=\"iid\" type=\"s\" direction=\"in\"/>"
     "<arg name=\"hr\" type=\"i\" direction=\"out\"/><arg name=\"point\" type=\"(sosay)\" direction=\"out\"/></method>\n"
     "  <method name=\"EnumConnectionPoints\"><arg name=\"hr\" type=\"i\" direction=\"out\"/>"
     "<arg name=\"points\" type=\"a(sosay)\" direction=\"out\"/></method>\n"
     " </interface>\n"},
    {IID_IConnectionPoint,
     " <interface name=\"org.kel.IConnectionPoint\">\n"
     "  <method name=\"GetConnectionInterface\"><arg name=\"hr\" type=\"i\" direction=\"out\"/>"
     "<arg name=\"iid\" type=\"s\" direction=\"out\"/></method>\n"
     "  <method name=\"GetConnectionPointContainer\"><arg name=\"hr\" type=\"i\" direction=\"out\"/>"
     "<arg name=\"container\" type=\"(sosay)\" direction=\"out\"/></method>\n"
     "  <method name=\"Advise\"><arg name=\"sink\" type=\"(sosay)\" direction=\"in\"/>"
     "<arg name=\"hr\" type=\"i\" direction=\"out\"/><arg name=\"cookie\" type=\"u\" direction=\"out\"/></method>\n"
     "  <method name=\"Unadvise\"><arg name=\"cookie\" type=\"u\" direction=\"in\"/>"
     "<arg name=\"hr\" type=\"i\" direction=\"out\"/></method>\n"
     "  <method name=\"EnumConnections\"><arg name=\"hr\" type=\"i\" direction=\"out\"/>"
     "<arg name=\"connections\" type=\"(sosay)\" direction=\"out\"/></method>\n"
     " </interface>\n"},
    {IID_IEnumConnections,
     " <interface name=\"org.kel.IEnumConnections\">\n"
     "  <method name=\"Next\"><arg name=\"count\" type=\"u\" direction=\"in\"/><arg name=\"hr\" type=\"i\" "
     "direction=\"out\"/><arg name=\"connections\" type=\"a((sosay)u)\" direction=\"out\"/></method>\n"
     "  <method name=\"Skip\"><arg name=\"count\" type=\"u\" direction=\"in\"/>"
     "<arg name=\"hr\" type=\"i\" direction=\"out\"/></method>\n"
     "  <method name=\"Reset\"><arg name=\"hr\" type=\"i\" direction=\"out\"/></method>\n"
     "  <method name=\"Clone\"><arg name=\"hr\" type=\"i\" direction=\"out\"/>"
     "<arg name=\"clone\" type=\"(sosay)\" direction=\"out\"/></method>\n"
     " </interface>\n"},
    {IID_ISupportErrorInfo,
     " <interface name=\"org.kel.ISupportErrorInfo\">\n"
     "  <method name=\"InterfaceSupportsErrorInfo\"><arg name=\"iid\" type=\"s\" direction=\"in\"/>"
     "<arg name=\"hr\" type=\"i\" direction=\"out\"/></method>\n"
     " </interface>\n"},
    {IID_IDispatch,
     " <interface name=\"org.kel.IDispatch\">\n"
     "  <method name=\"GetTypeInfo\"><arg name=\"hr\" type=\"i\" direction=\"out\"/>"
     "<arg name=\"type\" type=\"s\" direction=\"out\"/></method>\n"
     "  <method name=\"GetIDsOfNames\"><arg name=\"names\" type=\"as\" direction=\"in\"/>"
     "<arg name=\"hr\" type=\"i\" direction=\"out\"/><arg name=\"ids\" type=\"ai\" direction=\"out\"/></method>\n"
     "  <method name=\"Invoke\"><arg name=\"dispid\" type=\"i\" direction=\"in\"/><arg name=\"flags\" type=\"q\" "
     "direction=\"in\"/><arg name=\"args\" type=\"a(qv)\" direction=\"in\"/><arg name=\"named\" type=\"ai\" "
     "direction=\"in\"/><arg name=\"wantResult\" type=\"b\" direction=\"in\"/><arg name=\"hr\" type=\"i\" "
     "direction=\"out\"/><arg name=\"result\" type=\"(qv)\" direction=\"out\"/></method>\n"
     " </interface>\n"},
};

// Names in the type descriptions are UTF-16, while D-Bus strings are UTF-8, hence the conversion.
std::string Arg(const char16_t* name, const char* type, const char* direction) {
  return std::string("<arg name=\"") + kel::ToUtf8(name) + "\" type=\"" + type + "\" direction=\"" + direction + "\"/>";
}

// Lists arguments in wire order: the inputs, then hr, then the outputs. A member with parameters a
// (In), b (InOut) and c (Retval) gives in a, in b, out hr, out b, out c, which is the order in
// which CallGeneric writes and reads them.
std::string DescribedXml(const DescribedInterface& described) {
  using kel::com::ParamDirection;
  std::string xml = " <interface name=\"" + described.busName + "\">\n";
  // Members of a dispinterface are called through Invoke, so their reply also carries the Invoke
  // result.
  const bool events = described.type.kind == kel::com::TypeKind::DispatchInterface;
  for (const auto& member : described.type.members) {
    xml += "  <method name=\"" + described.MemberName(member) + "\">";
    for (const auto& p : member.params) {
      // D-Bus has no in-out direction, so an InOut parameter is listed here and again among the
      // outputs.
      if (p.direction == ParamDirection::In || p.direction == ParamDirection::InOut) xml += Arg(p.name, SignatureOf(p.vt), "in");
    }
    xml += Arg(u"hr", "i", "out");
    if (events) xml += Arg(u"result", "(qv)", "out");
    for (const auto& p : member.params) {
      // Everything but In comes back: Out, InOut and Retval.
      if (p.direction != ParamDirection::In) xml += Arg(p.name, SignatureOf(p.vt), "out");
    }
    xml += "</method>\n";
  }
  // Whether a call is one-way depends on the caller passing a result, not on the member. An
  // annotation on the method would be untrue for calls that do want one, so the rule is stated as
  // an XML comment.
  if (events) xml += std::string("  <!-- events invoked without a result are sent one-way: ") + kNoReply + " -->\n";
  xml += " </interface>\n";
  return xml;
}

}  // namespace

// Answers for any path, exported or not. The call must be a method call, which always carries a
// path, because std::string cannot be built from a null pointer.
void ReplyWithObjectXml(Connection& connection, sd_bus_message* call) {
  const std::string path = sd_bus_message_get_path(call);
  std::string xml = kHeader;
  if (path == kObjectRoot) xml += kBatchXml;
  // A path that only leads to exported objects gets no interfaces but still lists its children,
  // which lets busctl tree walk down through it.
  if (Connection::Export* e = connection.FindExport(path)) {
    xml += kUnknown;
    for (const IID& iid : e->interfaces) {
      bool handWritten = false;
      for (const HandWrittenXml& h : kHandWritten) {
        if (h.iid == iid) {
          xml += h.xml;
          handWritten = true;
        }
      }
      // Hand-written XML wins over a type library's description of the same interface, as it does
      // in Proxy::MakeFacet.
      if (handWritten) continue;
      // An interface that neither source describes is left out of the XML.
      if (const auto* described = FindDescribedInterface(iid)) xml += DescribedXml(*described);
    }
  }
  // Several exports can share a child: /a/b/c and /a/b/d both give b under /a. The set keeps one,
  // and sorts the output.
  std::set<std::string> children;
  // The closing slash keeps /a from claiming /ab, and keeps a path from being its own child. The
  // root already ends in one; a second slash would match nothing.
  const std::string prefix = path == "/" ? "/" : path + "/";
  for (const std::string& p : connection.ExportPaths()) {
    if (p.compare(0, prefix.size(), prefix) != 0) continue;
    // Takes one path segment after the prefix. For /a the prefix has 3 characters; in /a/b/c the
    // next slash is at 4, so 4 - 3 = 1 character, b, is kept. With no further slash, npos minus
    // the prefix length is still far beyond the end, and substr stops at the end of the string.
    children.insert(p.substr(prefix.size(), p.find('/', prefix.size()) - prefix.size()));
  }
  for (const std::string& child : children) xml += " <node name=\"" + child + "\"/>\n";
  xml += "</node>\n";
  sd_bus_reply_method_return(call, "s", xml.c_str());
}

}  // namespace kel::bus
