#pragma once
// Inside the bus layer: the static description of an interface, found through the registry
// (Interface\{iid}\TypeLib names the type library; its registered binary carries the description), with
// the names it has on the bus worked out once. Loaded libraries stay loaded for the process, so the
// descriptions handed out never go away.
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/TypeDescription.h"
#include "platform/com/TypeInfo.h"

namespace kel::bus {

// The bus interface name of a hand-written or described interface: org.kel.<name>.
std::string BusInterfaceName(std::u16string_view name);
// The member name on the bus: the method's name, or get_/put_ and the property's name.
std::string BusMemberName(const kel::com::MemberDescription& member);

struct DescribedInterface {
  const kel::com::TypeDescription& type;
  ITypeLib* library;                     // no reference of its own: the cache keeps it loaded
  std::string busName;                   // BusInterfaceName(type.name)
  std::vector<std::string> memberNames;  // BusMemberName of type.members[i]

  // The member called busMember on the bus, or null.
  const kel::com::MemberDescription* Member(std::string_view busMember) const;
  // The bus name of a member of this type.
  const std::string& MemberName(const kel::com::MemberDescription& member) const {
    return memberNames[static_cast<std::size_t>(&member - type.members.data())];
  }
};

// Null when no registered type library describes iid. Any thread; a found interface is kept for the
// process, a miss is asked again next time (a library may be registered later).
const DescribedInterface* FindDescribedInterface(REFIID iid);

}  // namespace kel::bus
