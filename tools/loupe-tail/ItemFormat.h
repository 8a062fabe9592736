#pragma once
// loupe-tail's three ways of writing an item, each one line without its line end (UTF-8):
// - text: "2026-07-03 09:05:07.123 sev=1 cat=7 code=12 Function: description {Seq=1, Host=alpha}", with line
//   breaks and other control characters inside values shown as \n, \t, \xNN;
// - JSON: one object with every property; strings escaped as JSON requires, null strings as null, the time
//   as ISO 8601 local time ("time") and as the raw automation date ("date"), parameters as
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
std::string FormatJson(const ItemFields& item);
std::string CsvHeader();
std::string FormatCsv(const ItemFields& item);

// "2026-07-03T09:05:07.123" (local, no offset: the item's time carries none); "" for a date out of range.
std::string IsoTime(DATE time);
// "07/03/2026 09:05:07", the viewer's column format.
std::string ViewerTime(DATE time);
// "VT_I4" and the like.
std::string VariantTypeName(VARTYPE vt);

}  // namespace kel::tools
