// The two halves of the PST check and what they hand each other. Internal to
// mapi/pst/check.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "mapi/pst/check/pst_check.h"
#include "mapi/pst/ndb/file_reader.h"
#include "mapi/pst/ndb/ids.h"
#include "mapi/pst/ndb/ndb.h"

namespace vnex::pst::check {

// Adds problems to a report, up to a bound; counts the rest.
class ProblemSink {
 public:
  ProblemSink(CheckReport& report, size_t limit) : mReport(report), mLimit(limit) {}
  void Add(ProblemKind kind, uint64_t offset, std::string location, std::string description);
  size_t dropped() const { return mDropped; }

 private:
  CheckReport& mReport;
  size_t mLimit;
  size_t mDropped = 0;
};

// What the node-database check learnt that the table check compares with.
struct NdbFacts {
  bool headerSound = false;  // the engine's reader can open the file
  bool nodeTreeComplete = false;
  // Normal-message nodes by the folder their node entry names as parent.
  std::unordered_map<Nid, uint32_t> messagesByParent;
  std::unordered_map<Nid, uint32_t> associatedByParent;  // likewise for associated messages
};

// Checks the header, both B-trees, every block's trailer and the allocation
// maps of the file. An error only when it is not a PST file at all.
Result<NdbFacts> CheckNdb(const FileReader& file, ProblemSink& sink, CheckReport& report);

// Checks folders, their tables and their messages' attachment tables
// through the engine's readers.
void CheckLtp(Ndb& ndb, const NdbFacts& facts, ProblemSink& sink, CheckReport& report);

}  // namespace vnex::pst::check
