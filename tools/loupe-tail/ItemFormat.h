#pragma once
// loupe-tail's three ways of writing an item, each one line without its line end (UTF-8):
// - text: "2026-07-03 09:05:07.123 sev=1 cat=7 code=12 Function: description {Seq=1, Host=alpha}", with line
//   breaks and other control characters inside values shown as \n, \t, \xNN;
// - JSON: one object with every property; strings escaped as JSON requires, null strings as null, the time
//   as ISO 8601 local time ("time", with this machine's UTC offset for a source of this machine) and as the
//   raw automation date ("date"), parameters as
//   [{"name":..., "value":..., "type":"VT_I4"}];
// - CSV: the viewer's disk log columns (common/LogColumns.h) with every optional column selected.
// A status item (what the kit says about the stream, such as "Skipped 15 items") stands out: in text as
// "2026-07-03 09:05:07.123 status: Skipped 15 items", in JSON as the item's object led by "status":true and,
// for skipped items, "skipped":15; CSV writes it as any item.
#include <cstdint>
#include <optional>
#include <string>

#include "tools/loupe-tail/ItemFields.h"

namespace kel::tools {

bool IsStatusItem(const ItemFields& item);
// The count of a "Skipped N items" status item, nullopt for any other item.
std::optional<std::uint64_t> SkippedCount(const ItemFields& item);
// The reader's result carried by the monitor's end-of-stream status item, nullopt for any other item.
std::optional<HRESULT> EndOfStreamResult(const ItemFields& item);

std::string FormatText(const ItemFields& item);
// How JSON writes the item's time: as the source wrote it, a local time of unknown zone, or with this
// machine's UTC offset at that time ("2027-01-04T18:22:01.123+01:00"), for a source of this machine.
enum class JsonTime { AsWritten, WithLocalOffset };
std::string FormatJson(const ItemFields& item, JsonTime time = JsonTime::AsWritten);
std::string CsvHeader();
std::string FormatCsv(const ItemFields& item);

// "2026-07-03T09:05:07.123" (local, no offset: the item's time carries none); "" for a date out of range.
std::string IsoTime(DATE time);
// "+01:00", "-03:30", "+00:00": the UTC offset of this machine's time zone (TZ) at the local time given; ""
// when it cannot be told.
std::string UtcOffset(DATE localTime);
// "07/03/2026 09:05:07", the viewer's column format.
std::string ViewerTime(DATE time);
// "VT_I4" and the like.
std::string VariantTypeName(VARTYPE vt);
// A parameter's value as the text lines and CSV show it (UTF-8, whole).
std::string ParameterText(const VARIANT& value);

}  // namespace kel::tools
