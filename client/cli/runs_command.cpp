// vnex runs: the runs a results database holds.
// vnex diff: how the mailboxes and folders grew from one run to another.
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "client/cli/commands.h"
#include "client/cli/exit_codes.h"
#include "client/cli/scan_report.h"
#include "client/results/results_store.h"

namespace vnex::cli {
namespace {

std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::unique_ptr<results::ResultsStore>> OpenStore(const std::string& db) {
  auto store = results::ResultsStore::Open(db);
  if (!store) std::fprintf(stderr, "vnex: cannot use the results database: %s\n", store.error().description.c_str());
  return store;
}

// "complete", "failed", or "incomplete" for a run that has no end (killed,
// or still going).
std::string StatusText(const results::RunSummary& r) { return r.status == "running" ? "incomplete" : r.status; }

int RunRuns(const std::string& db, int64_t limit, bool json) {
  auto store = OpenStore(db);
  if (!store) return kExitFailed;
  auto runs = (*store)->Runs(limit);
  if (!runs) {
    std::fprintf(stderr, "vnex: cannot read the runs: %s\n", runs.error().description.c_str());
    return kExitFailed;
  }
  if (json) {
    for (const auto& r : *runs) {
      nlohmann::ordered_json j{{"id", r.id},           {"kind", r.kind},       {"source", r.Source()},
                               {"server", r.server},   {"account", r.account}, {"pstPath", r.pstPath},
                               {"fileSize", r.fileSize}, {"fileMtime", r.fileMtime},
                               {"started", r.started}, {"ended", r.ended},     {"status", StatusText(r)},
                               {"exitCode", r.exitCode}, {"version", r.version}, {"host", r.host},
                               {"full", r.full},       {"folders", r.folders}, {"records", r.records},
                               {"size", r.size},       {"attachments", r.attachments}, {"messages", r.messages}};
      if (r.jobId) j["job"] = r.jobId;
      std::printf("%s\n", Dump(j).c_str());
    }
    return 0;
  }
  if (runs->empty()) {
    std::printf("No runs.\n");
    return 0;
  }
  std::printf("%6s  %-24s  %-10s  %7s  %8s  %10s  %s\n", "run", "started", "status", "folders", "records", "size",
              "source");
  for (const auto& r : *runs) {
    std::printf("%6lld  %-24s  %-10s  %7lld  %8lld  %10s  %s\n", static_cast<long long>(r.id), r.started.c_str(),
                StatusText(r).c_str(), static_cast<long long>(r.folders), static_cast<long long>(r.records),
                HumanSize(static_cast<double>(r.size)).c_str(), r.Source().c_str());
  }
  return 0;
}

struct Sizes {
  int64_t size[2] = {0, 0}, items[2] = {0, 0};
  bool seen[2] = {false, false};
  int64_t Growth() const { return size[1] - size[0]; }
};

std::string Signed(int64_t bytes) {
  if (bytes == 0) return "0 B";
  return (bytes > 0 ? "+" : "-") + HumanSize(static_cast<double>(std::llabs(bytes)));
}

int RunDiff(const std::string& db, int64_t first, int64_t second, bool all, bool json) {
  auto store = OpenStore(db);
  if (!store) return kExitFailed;
  std::map<std::string, Sizes> mailboxes, folders;
  int64_t ids[2] = {first, second};
  for (int side = 0; side < 2; ++side) {
    auto run = (*store)->Run(ids[side]);
    if (!run || !*run) {
      std::fprintf(stderr, "vnex: no run %lld in the results database\n", static_cast<long long>(ids[side]));
      return 1;
    }
    auto rows = (*store)->Folders(ids[side]);
    if (!rows) {
      std::fprintf(stderr, "vnex: cannot read run %lld: %s\n", static_cast<long long>(ids[side]),
                   rows.error().description.c_str());
      return kExitFailed;
    }
    for (const auto& f : *rows) {
      for (Sizes* s : {&folders[f.values.path], &mailboxes[results::MailboxOf(f.values.path)]}) {
        s->size[side] += f.values.size;
        s->items[side] += f.values.cntFiles + f.values.cntMsgs;
        s->seen[side] = true;
      }
    }
  }
  auto state = [](const Sizes& s) { return !s.seen[0] ? "new" : !s.seen[1] ? "gone" : "both"; };
  std::vector<std::pair<std::string, Sizes>> changed;
  for (const auto& [path, s] : folders) {
    if (all || s.Growth() != 0 || s.items[0] != s.items[1] || s.seen[0] != s.seen[1]) changed.emplace_back(path, s);
  }
  std::stable_sort(changed.begin(), changed.end(), [](const auto& a, const auto& b) {
    return std::llabs(a.second.Growth()) > std::llabs(b.second.Growth());
  });
  if (json) {
    auto row = [&](const std::string& key, const std::string& name, const Sizes& s) {
      return nlohmann::ordered_json{{key, name},          {"in", state(s)},       {"size1", s.size[0]},
                                    {"size2", s.size[1]}, {"growth", s.Growth()}, {"items1", s.items[0]},
                                    {"items2", s.items[1]}};
    };
    nlohmann::ordered_json j{{"run1", first}, {"run2", second}};
    j["mailboxes"] = nlohmann::ordered_json::array();
    for (const auto& [name, s] : mailboxes) j["mailboxes"].push_back(row("mailbox", name, s));
    j["folders"] = nlohmann::ordered_json::array();
    for (const auto& [path, s] : changed) j["folders"].push_back(row("folder", path, s));
    std::printf("%s\n", Dump(j).c_str());
    return 0;
  }
  std::printf("Growth from run %lld to run %lld\n\n", static_cast<long long>(first), static_cast<long long>(second));
  std::printf("%10s %10s %11s %8s  %s\n", "run 1", "run 2", "growth", "items", "mailbox");
  for (const auto& [name, s] : mailboxes) {
    std::printf("%10s %10s %11s %+8lld  %s%s\n", HumanSize(static_cast<double>(s.size[0])).c_str(),
                HumanSize(static_cast<double>(s.size[1])).c_str(), Signed(s.Growth()).c_str(),
                static_cast<long long>(s.items[1] - s.items[0]), name.c_str(),
                s.seen[0] && s.seen[1] ? "" : std::string(" (").append(state(s)).append(")").c_str());
  }
  std::printf("\n%10s %10s %11s %8s  %s\n", "run 1", "run 2", "growth", "items", "folder");
  for (const auto& [path, s] : changed) {
    std::printf("%10s %10s %11s %+8lld  %s%s\n", HumanSize(static_cast<double>(s.size[0])).c_str(),
                HumanSize(static_cast<double>(s.size[1])).c_str(), Signed(s.Growth()).c_str(),
                static_cast<long long>(s.items[1] - s.items[0]), path.c_str(),
                s.seen[0] && s.seen[1] ? "" : std::string(" (").append(state(s)).append(")").c_str());
  }
  if (changed.empty()) std::printf("(no folder changed)\n");
  return 0;
}

}  // namespace

void AddRunsCommands(CLI::App& app, const GlobalOptions&, int& exitCode) {
  struct RunsOptions {
    std::string db;
    int64_t limit = 0, first = 0, second = 0;
    bool json = false, all = false;
  };
  auto o = std::make_shared<RunsOptions>();
  CLI::App* runs = app.add_subcommand("runs", "List the runs of a results database");
  runs->add_option("--db", o->db, "The results database (an SQLite file or postgresql://...)")->required();
  runs->add_option("--limit", o->limit, "Only the newest N runs")->check(CLI::NonNegativeNumber);
  runs->add_flag("--json", o->json, "One JSON object per run");
  runs->callback([&exitCode, o] { exitCode = RunRuns(o->db, o->limit, o->json); });

  CLI::App* diff = app.add_subcommand("diff", "Show how mailboxes and folders grew from run RUN1 to run RUN2");
  diff->add_option("--db", o->db, "The results database (an SQLite file or postgresql://...)")->required();
  diff->add_option("run1", o->first, "The earlier run")->required();
  diff->add_option("run2", o->second, "The later run")->required();
  diff->add_flag("--all", o->all, "List unchanged folders too");
  diff->add_flag("--json", o->json, "One JSON object");
  diff->callback([&exitCode, o] { exitCode = RunDiff(o->db, o->first, o->second, o->all, o->json); });
}

}  // namespace vnex::cli
