/*
 * Turns the outcome of an archive command into standard output, as one JSON object or as text.
 * PrintPlan walks the selected record indexes once and sums them per folder and per extension; the
 * JSON and the text tables read the same two maps, so their figures agree. PrintResult does no
 * summing: it formats totals and items the caller has gathered. Both build their JSON as ordered
 * objects and write it through Dump.
 */
#include "client/cli/archive_report.h"

#include <cmath>
#include <cstdio>
#include <map>

#include "client/cli/archive_run.h"
#include "client/cli/value_text.h"
#include "platform/base/ascii.h"

namespace vnex::cli::archive {

// A creation date whose day number is 0 counts as unknown and becomes null rather than a date at
// the epoch.
nlohmann::ordered_json ItemJson(const Record& r) {
  return {{"uid", r.uid},   {"folder", r.folder},
          {"filename", r.filename}, {"ext", r.ext},
          {"size", r.size},
          {"created", r.created.days == 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(IsoUtc(r.created))}};
}

// Indent -1 keeps the object on one line. The replace handler puts U+FFFD where a file or folder
// name is not valid UTF-8; the library's default handler would throw there and lose the whole
// report.
std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void PrintPlan(Plan& plan, const Selection& s, size_t pending, bool json) {
  std::map<std::string, std::pair<int64_t, double>> byFolder, byExt;
  for (size_t i : s.items) {
    const Record& r = plan.Records()[i];
    auto& f = byFolder[r.folder];
    f.first++;
    f.second += static_cast<double>(r.size);
    // Lower-cased so that "PDF" and "pdf" share a row: one file of each gives pdf with count 2.
    auto& e = byExt[AsciiLower(r.ext)];
    e.first++;
    e.second += static_cast<double>(r.size);
  }
  if (json) {
    // The byte sums are kept as doubles, so they are rounded to integers to show up in the JSON
    // without a fraction.
    nlohmann::ordered_json j{{"mode", "dry-run"},          {"source", plan.Source()},
                             {"scanned", s.scanned},       {"shortcuts", s.shortcuts},
                             {"unresolved", s.unresolved}, {"interrupted", pending},
                             {"selected", s.items.size()}, {"bytes", std::llround(s.bytes)}};
    auto rows = [](const std::map<std::string, std::pair<int64_t, double>>& m, const char* key) {
      // Starts as an explicit array, so an empty selection gives [] and not null.
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const auto& [k, v] : m) a.push_back({{key, k}, {"count", v.first}, {"bytes", std::llround(v.second)}});
      return a;
    };
    j["byFolder"] = rows(byFolder, "folder");
    j["byExt"] = rows(byExt, "ext");
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (size_t i : s.items) items.push_back(ItemJson(plan.Records()[i]));
    j["items"] = std::move(items);
    std::printf("%s\n", Dump(j).c_str());
    return;
  }
  std::printf("Would archive %zu attachments, %s (%s bytes), of %zu scanned", s.items.size(),
              HumanSize(s.bytes).c_str(), WholeNumber(s.bytes).c_str(), s.scanned);
  if (s.shortcuts) std::printf("; %zu shortcuts of earlier archives left out", s.shortcuts);
  std::printf(".\n");
  if (s.unresolved) std::printf("%zu attachments are left out: an interrupted run left them unclear.\n", s.unresolved);
  if (pending) std::printf("%zu interrupted actions will be resolved first.\n", pending);
  // With nothing selected the two tables would be bare headings.
  if (s.items.empty()) return;
  std::printf("\n%8s %10s  %s\n", "count", "size", "folder");
  for (const auto& [k, v] : byFolder) {
    std::printf("%8lld %10s  %s\n", static_cast<long long>(v.first), HumanSize(v.second).c_str(), k.c_str());
  }
  std::printf("\n%8s %10s  %s\n", "count", "size", "extension");
  for (const auto& [k, v] : byExt) {
    // A file without an extension is grouped under the empty key, which gets a visible label here;
    // the JSON keeps the empty string.
    std::printf("%8lld %10s  %s\n", static_cast<long long>(v.first), HumanSize(v.second).c_str(),
                k.empty() ? "(none)" : k.c_str());
  }
}

// The text form leaves out the items: Run has already written its own lines for them.
void PrintResult(const std::string& source, const std::string& dest, const Selection& s, const Totals& t,
                 nlohmann::ordered_json items, bool json) {
  if (json) {
    nlohmann::ordered_json j{{"mode", "apply"},          {"source", source},
                             {"dest", dest},             {"scanned", s.scanned},
                             {"shortcuts", s.shortcuts}, {"unresolved", s.unresolved},
                             {"archived", t.archived},   {"resumed", t.resumed},
                             {"failed", t.failed},       {"bytesFreed", std::llround(t.bytes)}};
    j["items"] = std::move(items);
    std::printf("%s\n", Dump(j).c_str());
    return;
  }
  std::printf("archived %zu, found archived after an interruption %zu, skipped %zu shortcuts", t.archived, t.resumed,
              s.shortcuts);
  if (s.unresolved) std::printf(" and %zu unclear", s.unresolved);
  std::printf(", failed %zu; %s (%s bytes) freed\n", t.failed, HumanSize(t.bytes).c_str(),
              WholeNumber(t.bytes).c_str());
}

}  // namespace vnex::cli::archive
