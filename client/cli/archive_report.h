// What `vnex archive` prints: the plan of a dry run (by folder and by
// extension), and the result of an applied run; as text or one JSON object.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "client/cli/archive_plan.h"

namespace vnex::cli::archive {

struct Totals;

// One attachment as the JSON of the plan and of the result show it.
nlohmann::ordered_json ItemJson(const Record& r);
std::string Dump(const nlohmann::ordered_json& j);

// The dry run: what would be archived, of how much scanned; `pending`
// interrupted actions would be settled first.
void PrintPlan(Plan& plan, const Selection& s, size_t pending, bool json);

// The applied run: its totals and, in JSON, every item.
void PrintResult(const std::string& source, const std::string& dest, const Selection& s, const Totals& t,
                 nlohmann::ordered_json items, bool json);

}  // namespace vnex::cli::archive
