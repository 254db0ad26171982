// vnex report: one run (or several) of a results database as a page that
// needs nothing but a browser: a zoomable treemap of the folders by size,
// sizes by owner, extension and year, a sortable table per mailbox, the
// largest attachments, and what an archive of the attachments over a size
// would free, selected by the rule `vnex archive` applies.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "client/cli/archive_selection.h"
#include "client/cli/commands.h"
#include "client/cli/exit_codes.h"
#include "client/cli/report_page.h"
#include "client/cli/scan_report.h"
#include "client/results/results_store.h"
#include "platform/base/ascii.h"

namespace vnex::cli {
namespace {

using nlohmann::ordered_json;

struct ReportOptions {
  std::string db, html, minSize = "1M", ext, excludeExt;
  std::vector<int64_t> runs;
  bool latest = false;
  double olderThan = -1;
};

std::string Nonce() {
  unsigned char bytes[16] = {};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (::read(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) bytes[0] ^= 1;
    ::close(fd);
  }
  std::string out;
  for (unsigned char b : bytes) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    out += h;
  }
  return out;
}

std::string DateText(const std::optional<double>& d) {
  if (!d || *d == 0) return "";
  return automation::OleDateToIso(automation::OleDate{*d}).substr(0, 10);
}

// The folder's own part of its display path (its name), else the whole path.
std::string NameOf(const std::string& path, const std::string& parentPath) {
  if (!parentPath.empty() && path.size() > parentPath.size() && path.starts_with(parentPath)) {
    std::string name = path.substr(parentPath.size());
    if (!name.empty() && name.back() == '\\') name.pop_back();
    return name;
  }
  return path;
}

template <class M>
ordered_json Top(const M& map, size_t n) {
  std::vector<std::pair<std::string, std::pair<double, int64_t>>> rows(map.begin(), map.end());
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  ordered_json out = ordered_json::array();
  for (size_t i = 0; i < rows.size() && i < n; ++i) {
    out.push_back(ordered_json::array({rows[i].first, rows[i].second.first, rows[i].second.second}));
  }
  return out;
}

int RunReport(const ReportOptions& o) {
  auto minSize = ParseSize(o.minSize);
  if (!minSize) {
    std::fprintf(stderr, "vnex: %s\n", minSize.error().description.c_str());
    return 1;
  }
  auto store = results::ResultsStore::Open(o.db);
  if (!store) {
    std::fprintf(stderr, "vnex: cannot use the results database: %s\n", store.error().description.c_str());
    return kExitFailed;
  }
  std::vector<int64_t> ids = o.runs;
  if (ids.empty()) {
    auto latest = (*store)->LatestRun();
    if (!latest || !*latest) {
      std::fprintf(stderr, "vnex: the results database holds no run\n");
      return kExitFailed;
    }
    ids.push_back(**latest);
  }

  ordered_json folders = ordered_json::array();
  std::map<std::string, std::pair<double, int64_t>> byOwner, byExt, byYear;
  struct Mailbox {
    int64_t folders = 0, messages = 0, attachments = 0, size = 0, largest = -1;
    std::string largestPath;
    double last = 0;
  };
  std::map<std::string, Mailbox> mailboxes;
  std::vector<std::pair<results::RecordValues, std::string>> attachments;
  ordered_json errors = ordered_json::array(), runs = ordered_json::array();
  int64_t totalSize = 0, totalFolders = 0, totalRecords = 0;
  bool allFull = true;
  std::vector<results::RunSummary> summaries;
  for (int64_t id : ids) {
    auto run = (*store)->Run(id);
    if (!run || !*run) {
      std::fprintf(stderr, "vnex: no run %lld in the results database\n", static_cast<long long>(id));
      return 1;
    }
    summaries.push_back(**run);
    allFull = allFull && (*run)->full;
    auto rows = (*store)->Folders(id);
    auto records = (*store)->Records(id);
    auto errs = (*store)->Errors(id);
    if (!rows || !records || !errs) {
      std::fprintf(stderr, "vnex: cannot read run %lld\n", static_cast<long long>(id));
      return kExitFailed;
    }
    // Folder numbers of this run -> index in the page's list.
    std::map<int64_t, std::pair<int64_t, std::string>> index;
    for (const auto& f : *rows) {
      int64_t parent = -1;
      std::string parentPath;
      if (f.parentSeq) {
        if (auto it = index.find(*f.parentSeq); it != index.end()) std::tie(parent, parentPath) = it->second;
      }
      int64_t at = static_cast<int64_t>(folders.size());
      index[f.seq] = {at, f.values.path};
      folders.push_back(ordered_json::array({f.seq, parent, NameOf(f.values.path, parentPath), f.values.size}));
      auto& owner = byOwner[f.values.owner.empty() ? "(unknown)" : f.values.owner];
      owner.first += static_cast<double>(f.values.size);
      owner.second++;
      Mailbox& m = mailboxes[results::MailboxOf(f.values.path)];
      m.folders++;
      m.messages += f.values.cntMsgs;
      m.attachments += f.values.cntFiles;
      m.size += f.values.size;
      if (f.values.size > m.largest) {
        m.largest = f.values.size;
        m.largestPath = f.values.path;
      }
      if (f.values.dateMostRecent) m.last = std::max(m.last, *f.values.dateMostRecent);
      totalSize += f.values.size;
      ++totalFolders;
    }
    for (auto& r : *records) {
      ++totalRecords;
      auto it = index.find(r.folderSeq);
      const std::string& folder = it == index.end() ? std::string() : it->second.second;
      // Years of the messages where every message is a record, else of the attachments.
      if ((*run)->full ? r.values.fileType == 30 : r.values.fileType == 0) {
        std::string year = DateText(r.values.created).substr(0, 4);
        auto& y = byYear[year.empty() ? "(no date)" : year];
        y.first += static_cast<double>(r.values.size);
        y.second++;
      }
      if (r.values.fileType != 0) continue;
      const std::string ext = AsciiLower(r.values.ext);
      auto& e = byExt[ext.empty() ? "(none)" : ext];
      e.first += static_cast<double>(r.values.size);
      e.second++;
      attachments.emplace_back(std::move(r.values), folder);
    }
    for (const auto& e : *errs) errors.push_back("Run " + std::to_string(id) + ": " + e.message);
    if ((*run)->status == "running") {
      errors.push_back("Run " + std::to_string(id) + " is incomplete: the scan ended before it was done.");
    }
  }

  ordered_json data;
  data["title"] = summaries.size() == 1 ? "Storage of " + summaries[0].Source() : "Storage of " +
                                              std::to_string(summaries.size()) + " runs";
  std::string subtitle;
  for (const auto& s : summaries) {
    if (!subtitle.empty()) subtitle += "; ";
    subtitle += "run " + std::to_string(s.id) + " of " + s.started.substr(0, 16) + " (" +
                (s.status == "running" ? "incomplete" : s.status) + ")";
    if (summaries.size() > 5) {
      subtitle += "; ...";
      break;
    }
  }
  data["subtitle"] = subtitle;
  data["topName"] = "All";
  data["summary"] = ordered_json::array({ordered_json::array({"in all", HumanSize(static_cast<double>(totalSize))}),
                                         ordered_json::array({"folders", std::to_string(totalFolders)}),
                                         ordered_json::array({"records", std::to_string(totalRecords)}),
                                         ordered_json::array({"mailboxes and files", std::to_string(mailboxes.size())})});
  data["folders"] = std::move(folders);
  data["byOwner"] = Top(byOwner, 15);
  data["byExt"] = Top(byExt, 15);
  // Years in order, not by size.
  ordered_json years = ordered_json::array();
  for (const auto& [y, v] : byYear) years.push_back(ordered_json::array({y, v.first, v.second}));
  data["byYear"] = std::move(years);
  data["yearTitle"] = allFull ? "Messages by year created" : "Attachments by year their message was created";
  ordered_json boxes = ordered_json::array();
  for (const auto& [name, m] : mailboxes) {
    boxes.push_back(ordered_json::array({name, m.folders, m.messages, m.attachments, m.size, m.largestPath,
                                         DateText(m.last)}));
  }
  data["mailboxes"] = std::move(boxes);
  std::stable_sort(attachments.begin(), attachments.end(),
                   [](const auto& a, const auto& b) { return a.first.size > b.first.size; });
  ordered_json largest = ordered_json::array();
  for (size_t i = 0; i < attachments.size() && i < 50; ++i) {
    const auto& [r, folder] = attachments[i];
    largest.push_back(ordered_json::array({r.filename, folder, r.size, DateText(r.created)}));
  }
  data["largest"] = std::move(largest);

  // The archive's rule at the size asked for and at a few others.
  ArchiveRule rule{*minSize, o.olderThan, ExtensionSet(o.ext), ExtensionSet(o.excludeExt)};
  std::vector<int64_t> sizes = {*minSize, 100 << 10, 1 << 20, 5 << 20, 10 << 20, 50 << 20};
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  const automation::OleDate now = automation::OleDateNowLocal();
  ordered_json archive = ordered_json::array();
  for (int64_t size : sizes) {
    ArchiveRule r = rule;
    r.minSize = size;
    int64_t count = 0;
    double bytes = 0;
    for (const auto& [rec, folder] : attachments) {
      if (Selects(r, rec.size, automation::OleDate{rec.created.value_or(0)}, rec.ext, now)) {
        ++count;
        bytes += static_cast<double>(rec.size);
      }
    }
    archive.push_back(ordered_json::array({size, count, bytes, totalSize ? bytes / static_cast<double>(totalSize) : 0}));
  }
  data["archive"] = std::move(archive);
  std::string ruleText = "As vnex archive selects them from these runs";
  if (o.olderThan >= 0) ruleText += ", of messages older than " + std::to_string(static_cast<int64_t>(o.olderThan)) + " days";
  if (!o.ext.empty()) ruleText += ", with the extensions " + o.ext;
  if (!o.excludeExt.empty()) ruleText += ", without " + o.excludeExt;
  ruleText += " (shortcuts of earlier archives are not known here). A PST file keeps its size; the space is reused.";
  data["archiveRule"] = ruleText;
  data["errors"] = std::move(errors);

  std::string page = ReportPage(data, Nonce());
  std::string tmp = o.html + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << page;
    if (!out.flush()) {
      std::fprintf(stderr, "vnex: cannot write %s\n", tmp.c_str());
      return kExitFailed;
    }
  }
  if (std::rename(tmp.c_str(), o.html.c_str()) != 0) {
    std::fprintf(stderr, "vnex: cannot write %s\n", o.html.c_str());
    std::remove(tmp.c_str());
    return kExitFailed;
  }
  std::printf("wrote %s (%lld folders, %lld records)\n", o.html.c_str(), static_cast<long long>(totalFolders),
              static_cast<long long>(totalRecords));
  return 0;
}

}  // namespace

void AddReportCommand(CLI::App& app, const GlobalOptions&, int& exitCode) {
  auto o = std::make_shared<ReportOptions>();
  CLI::App* cmd = app.add_subcommand("report", "Write a run of a results database as one HTML page");
  cmd->add_option("--db", o->db, "The results database (an SQLite file or postgresql://...)")->required();
  auto* run = cmd->add_option("--run", o->runs, "The run (repeat for several; default: the latest)");
  cmd->add_flag("--latest", o->latest, "The latest run")->excludes(run);
  cmd->add_option("--html", o->html, "The page to write")->required();
  cmd->add_option("--min-size", o->minSize, "The archive's smallest attachment (default 1M), as vnex archive takes it");
  cmd->add_option("--older-than", o->olderThan, "The archive's age limit in days")->check(CLI::NonNegativeNumber);
  cmd->add_option("--ext", o->ext, "The archive's extensions (comma list)");
  cmd->add_option("--exclude-ext", o->excludeExt, "Extensions the archive leaves (comma list)");
  cmd->callback([&exitCode, o] { exitCode = RunReport(*o); });
}

}  // namespace vnex::cli
