// A read-only consistency check of a PST file, as an administrator runs it
// before and after a bulk change: the header, both B-trees, every block's
// trailer, the allocation maps against what the B-trees reference, and the
// folder, contents and attachment tables against the nodes.
//
// The node-database part reads the file's structures itself (positional
// reads, one page or block at a time) so that it does not share the reader's
// mistakes; the table part goes through the engine's readers. Memory: one bit
// per 64 bytes of file, about 24 bytes per page and block the B-trees hold,
// and a few bytes per folder; the file is never loaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace vnex::pst {

enum class ProblemKind {
  kHeader,        // magic, checksums, sentinel, counters, sizes
  kBtPage,        // a B-tree page's trailer: type, signature, checksum, id, position
  kBtree,         // key order, levels, entry counts, cycles, references between the trees
  kBlock,         // a block's trailer (size, signature, checksum, id) or its position
  kMapPage,       // an allocation-map or density-list page's trailer
  kUnmarkedSpace, // a page or block in space the allocation map gives as free
  kUnusedSpace,   // (a warning) space the allocation map marks used that nothing uses
  kFreeTotal,     // (a warning) the header's free-space total differs from the maps'
  kOverlap,       // two pages or blocks (or a map page) share bytes
  kFolder,        // a folder, its tables or its counts against the nodes
  kMessage,       // a message, its attachment table or its attachments
};

// The short name of a kind ("bt-page", "unmarked-space", ...), for reports.
const char* ProblemKindName(ProblemKind kind);
// Whether a kind is damage (a problem) or space only lost to use (a
// warning): leaked space loses no mail, and it is what an interrupted
// in-place change may leave (the new space marked, the old header kept).
bool IsDamage(ProblemKind kind);

struct Problem {
  ProblemKind kind;
  uint64_t offset = 0;   // the file offset concerned, 0 when none
  std::string location;  // what it concerns ("node B-tree page 0x1a", "folder 0x8022")
  std::string description;
};

struct CheckCounts {
  uint64_t pages = 0;        // B-tree, map and density-list pages read
  uint64_t blocks = 0;       // blocks whose trailers were read
  uint64_t nodes = 0;        // node B-tree entries
  uint64_t folders = 0;
  uint64_t messages = 0;     // contents-table rows whose message opened
  uint64_t associated = 0;   // likewise for the folders' associated (hidden) contents
  uint64_t attachments = 0;  // attachment-table rows whose attachment opened, at any depth
  uint64_t embedded = 0;     // messages held by attachments
};

struct CheckReport {
  bool unicode = false;
  uint64_t fileSize = 0;
  bool mapsChecked = false;  // false when the header says the maps are invalid
  CheckCounts counts;
  std::vector<Problem> problems;  // damage
  std::vector<Problem> warnings;  // space lost to use (see IsDamage)
  // What was found but is no damage, and what could not be checked (maps
  // the header gives as invalid, a table form the reader does not read).
  std::vector<std::string> notes;
  bool clean() const { return problems.empty(); }
};

struct CheckOptions {
  // Problems (and warnings) beyond this many are counted in a note but not
  // listed, so that a badly damaged file gives a report of bounded size.
  size_t maxProblems = 1000;
};

// Checks the PST file at path. An error only when the file cannot be opened
// or read or is not a PST file ("PST: ..."); what is found in a PST file is
// listed in the report. The file is only read; it may be changed meanwhile by
// no one (a check of a file being written reports what it saw).
Result<CheckReport> CheckPstFile(const std::string& path, const CheckOptions& options = {});

}  // namespace vnex::pst
