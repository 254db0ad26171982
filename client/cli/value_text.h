// Values as the command line shows them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/automation/typeinfo.h"
#include "platform/automation/variant.h"

namespace vnex::cli {

// Display text: True/False, numbers and currency as exact decimals, dates
// ISO 8601, strings quoted, "(empty)", "Nothing", "<File 7>" for an object.
// A value of an enumeration type (`type.name` names one of `lib`) shows its
// name after the number: "0 (sptMailboxes)".
std::string ValueText(const automation::Variant& v, const automation::TypeDesc& type,
                      const automation::TypeLibrary& lib);

// Plain JSON for --json output: booleans, numbers (currency too), strings,
// dates as ISO 8601 text, null for empty and for no object, arrays; bytes
// as base64 text; an object as {"class": ..., "id": ...}.
nlohmann::ordered_json PlainJson(const automation::Variant& v);

// "12.3 MiB", "512 B": sizes as a person reads them.
std::string HumanSize(double bytes);

// The one family of units a report uses: binary (KiB, MiB), decimal (kB,
// MB, with --si) or plain bytes (-b).
enum class SizeUnits { Iec, Si, Bytes };
std::string SizeText(double bytes, SizeUnits units);

// A date of a scan (the stores give UTC) as ISO 8601 with its offset:
// "2026-12-18T15:50:24+00:00".
std::string IsoUtc(automation::OleDate date);
// Now, in the same time as the scans' dates.
automation::OleDate NowUtc();
// A whole number without exponent or fraction: "1048576".
std::string WholeNumber(double d);

}  // namespace vnex::cli
