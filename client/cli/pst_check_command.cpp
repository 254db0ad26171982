// vnex pst check: the read-only consistency check of one PST file.
//
// It runs in this process, not through the server: it only reads one file
// the user names, keeps no state a scan or an action could share, and must
// work when no server runs (before and after a bulk archive, or on a file
// the server refuses to open).
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "client/cli/commands.h"
#include "mapi/pst/check/pst_check.h"

namespace vnex::cli {
namespace {

struct CheckCommandOptions {
  std::string file;
  bool json = false;
  int maxProblems = 1000;
};

std::map<std::string, size_t> ByKind(const std::vector<pst::Problem>& list) {
  std::map<std::string, size_t> out;
  for (const auto& p : list) ++out[pst::ProblemKindName(p.kind)];
  return out;
}

void PrintList(const char* what, const std::vector<pst::Problem>& list) {
  std::string kinds;
  for (const auto& [kind, n] : ByKind(list)) kinds += fmt::format("{}{} {}", kinds.empty() ? "" : ", ", n, kind);
  std::printf("%zu %s: %s\n", list.size(), what, kinds.c_str());
  for (const auto& p : list)
    std::printf("  [%s] %s: %s\n", pst::ProblemKindName(p.kind), p.location.c_str(), p.description.c_str());
}

void PrintText(const std::string& file, const pst::CheckReport& r) {
  std::printf("%s: %s PST file, %llu bytes\n", file.c_str(), r.unicode ? "Unicode" : "ANSI",
              static_cast<unsigned long long>(r.fileSize));
  const auto& c = r.counts;
  std::printf("checked: %llu pages, %llu blocks, %llu nodes, %llu folders, %llu messages (%llu associated), %llu attachments (%llu embedded messages)\n",
              static_cast<unsigned long long>(c.pages), static_cast<unsigned long long>(c.blocks),
              static_cast<unsigned long long>(c.nodes), static_cast<unsigned long long>(c.folders),
              static_cast<unsigned long long>(c.messages), static_cast<unsigned long long>(c.associated),
              static_cast<unsigned long long>(c.attachments), static_cast<unsigned long long>(c.embedded));
  for (const auto& n : r.notes) std::printf("note: %s\n", n.c_str());
  if (r.problems.empty()) std::printf("no problems found\n");
  else PrintList("problems", r.problems);
  if (!r.warnings.empty()) PrintList("warnings (space lost to use, no mail)", r.warnings);
}

nlohmann::json JsonList(const std::vector<pst::Problem>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : list)
    out.push_back({{"kind", pst::ProblemKindName(p.kind)},
                   {"offset", p.offset},
                   {"location", p.location},
                   {"description", p.description}});
  return out;
}

void PrintJson(const std::string& file, const pst::CheckReport& r) {
  const auto& c = r.counts;
  nlohmann::json out = {
      {"file", file},
      {"unicode", r.unicode},
      {"size", r.fileSize},
      {"mapsChecked", r.mapsChecked},
      {"counts",
       {{"pages", c.pages},
        {"blocks", c.blocks},
        {"nodes", c.nodes},
        {"folders", c.folders},
        {"messages", c.messages},
        {"associated", c.associated},
        {"attachments", c.attachments},
        {"embedded", c.embedded}}},
      {"clean", r.clean()},
      {"problemsByKind", ByKind(r.problems)},
      {"problems", JsonList(r.problems)},
      {"warnings", JsonList(r.warnings)},
      {"notes", r.notes},
  };
  std::printf("%s\n", out.dump().c_str());
}

int RunCheck(const CheckCommandOptions& o) {
  if (o.maxProblems < 1) {
    std::fprintf(stderr, "vnex: --max-problems must be at least 1\n");
    return 1;
  }
  pst::CheckOptions options;
  options.maxProblems = static_cast<size_t>(o.maxProblems);
  auto report = pst::CheckPstFile(o.file, options);
  if (!report) {
    if (o.json) {
      std::printf("%s\n", nlohmann::json{{"file", o.file}, {"clean", false}, {"error", report.error().description}}
                              .dump()
                              .c_str());
    }
    std::fprintf(stderr, "vnex: cannot check %s: %s\n", o.file.c_str(), report.error().description.c_str());
    return 2;
  }
  if (o.json) PrintJson(o.file, *report);
  else PrintText(o.file, *report);
  return report->clean() ? 0 : 2;
}

}  // namespace

void AddPstCheckCommand(CLI::App& pst, int& exitCode) {
  auto o = std::make_shared<CheckCommandOptions>();
  CLI::App* cmd = pst.add_subcommand("check", "Check a PST file's structures (read-only); exit 2 when damaged");
  cmd->add_option("file", o->file, "The PST file")->required();
  cmd->add_flag("--json", o->json, "One JSON object");
  cmd->add_option("--max-problems", o->maxProblems, "List at most this many problems (default 1000)");
  cmd->callback([&exitCode, o] { exitCode = RunCheck(*o); });
}

}  // namespace vnex::cli
