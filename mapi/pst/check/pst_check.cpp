/*
 * Runs the check in two stages that fill one report: CheckNdb on the open file, then CheckLtp
 * through an Ndb built on it, given the first stage's facts. Findings go through a ProblemSink,
 * which sorts them by IsDamage and caps the lists. Only a failed open or first stage returns an
 * error.
 */
#include "mapi/pst/check/pst_check.h"

#include <fmt/format.h>

#include "mapi/pst/check/check_parts.h"

namespace vnex::pst {

const char* ProblemKindName(ProblemKind kind) {
  switch (kind) {
    case ProblemKind::kHeader: return "header";
    case ProblemKind::kBtPage: return "bt-page";
    case ProblemKind::kBtree: return "b-tree";
    case ProblemKind::kBlock: return "block";
    case ProblemKind::kMapPage: return "map-page";
    case ProblemKind::kUnmarkedSpace: return "unmarked-space";
    case ProblemKind::kUnusedSpace: return "unused-space";
    case ProblemKind::kFreeTotal: return "free-total";
    case ProblemKind::kOverlap: return "overlap";
    case ProblemKind::kFolder: return "folder";
    case ProblemKind::kMessage: return "message";
  }
  // A value without a case above ends here, so a new kind prints as "?" until it gets one.
  return "?";
}

// Names the exceptions, so a new kind counts as damage unless excluded here.
bool IsDamage(ProblemKind kind) { return kind != ProblemKind::kUnusedSpace && kind != ProblemKind::kFreeTotal; }

namespace check {

void ProblemSink::Add(ProblemKind kind, uint64_t offset, std::string location, std::string description) {
  auto& list = IsDamage(kind) ? mReport.problems : mReport.warnings;
  // The limit holds for each list apart: at 1000, a full problems list still leaves room for 1000
  // warnings. mDropped counts the overflow of both.
  if (list.size() >= mLimit) {
    ++mDropped;
    return;
  }
  list.push_back({kind, offset, std::move(location), std::move(description)});
}

}  // namespace check

Result<CheckReport> CheckPstFile(const std::string& path, const CheckOptions& options) {
  auto file = FileReader::Open(path);
  if (!file) return file.error();
  CheckReport report;
  check::ProblemSink sink(report, options.maxProblems);
  // Must run before Ndb::Open, which takes the file by move.
  auto facts = check::CheckNdb(**file, sink, report);
  if (!facts) return facts.error();
  if (facts->headerSound) {
    // The engine's reader for the tables: its own checks (checksums, ids,
    // bounds) turn damage into errors, which become problems of the folder
    // or message they cost.
    auto ndb = Ndb::Open(std::move(*file));
    if (ndb) {
      check::CheckLtp(**ndb, *facts, sink, report);
    } else {
      sink.Add(ProblemKind::kHeader, 0, "header", "the folders cannot be read: " + ndb.error().description);
    }
  } else {
    report.notes.push_back("the header is damaged: the folders and their tables were not checked");
  }
  if (sink.dropped())
    report.notes.push_back(fmt::format("{} more problems or warnings were found and not listed", sink.dropped()));
  return report;
}

}  // namespace vnex::pst
