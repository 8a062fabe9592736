#pragma once
// One error record as one JSON line of the error log:
//   {"time":"2024-05-01T12:34:56.1234567Z","pid":42,"process":"LoupeLogger","service":"Software\\...",
//    "result":"0x80004003","category":1,"code":"0xC000100E","version":"4.9.1.0",
//    "entries":[{"clsid":"{...}","iid":"{...}","function":"GetName","file":"F.cpp","line":12,
//                "description":"Checking Pointer"}],
//    "properties":[{"name":"PARAM","value":"pbstrName"}]}
// Entries from the origin outwards, properties in the order added; GUIDs in registry form; "service" only
// when the service manager was initialized with a registry key.
#include <string>

#include "platform/com/Guid.h"
#include "interfaces/KelErrorInfo.h"

namespace kel::errorlog {

struct RecordOrigin {
  long pid = 0;
  std::string process;   // the writing program's name
  std::u16string service;  // the registry key handed to Initialize, or empty
};

// Throws std::bad_alloc when memory runs out.
std::string FormatRecord(IKelErrorRecord* record, const RecordOrigin& origin);

// ISO 8601 in UTC with the FILETIME's full precision: "2024-05-01T12:34:56.1234567Z".
std::string FormatTime(const FILETIME& time);

}  // namespace kel::errorlog
