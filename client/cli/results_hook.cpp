#include "client/cli/results_hook.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "client/cli/exit_codes.h"
#include "client/results/time_text.h"
#include "common/mod/version.h"

namespace vnex::cli {
namespace {

// Records handed to the results writer at a time.
constexpr size_t kChunkRecords = 4096;

std::optional<double> Days(const std::optional<automation::OleDate>& d) {
  if (!d) return std::nullopt;
  return d->days;
}

results::RunStart Common(bool full) {
  results::RunStart s;
  s.full = full;
  s.version = kVersionText;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) s.host = host;
  return s;
}

}  // namespace

results::RunStart MailboxRunStart(const std::string& server, const std::string& account, const std::string& scope,
                                  bool full) {
  results::RunStart s = Common(full);
  s.kind = "server";
  s.server = server;
  s.account = account;
  s.scope = scope;
  return s;
}

results::RunStart PstRunStart(const std::string& path, const std::string& displayPath, bool full) {
  results::RunStart s = Common(full);
  s.kind = "pst";
  s.pstPath = path;
  s.displayPath = displayPath;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    s.fileSize = static_cast<int64_t>(st.st_size);
    s.fileMtime = results::IsoText(st.st_mtim.tv_sec, st.st_mtim.tv_nsec / 1000000);
  }
  return s;
}

results::FolderValues FolderValuesOf(const FolderRow& a) {
  results::FolderValues f;
  f.path = a.path;
  f.size = std::llround(a.size);
  f.avgSize = a.avgSize;
  f.show = a.show;
  f.dirIndexAbove = std::llround(a.dirIndexAbove);
  f.dirLevel = a.level;
  f.createDate = Days(a.created);
  f.updateDate = Days(a.updated);
  f.dateMostRecent = Days(a.mostRecent);
  f.dirIndex = std::llround(a.dirIndex);
  f.owner = a.owner;
  f.attributes = a.attributes;
  f.cntFiles = a.attachments;
  f.cntMsgs = a.messages;
  f.sizeOnDisk = std::llround(a.sizeOnDisk);
  return f;
}

results::RecordValues RecordValuesOf(const RecordRow& r) {
  results::RecordValues v;
  v.uid = r.uid;
  v.owner = r.owner;
  v.owner2 = r.owner2;
  v.ext = r.ext;
  v.filename = r.filename;
  v.modified = Days(r.modified);
  v.created = Days(r.created);
  v.lastAccess = Days(r.lastAccess);
  v.size = std::llround(r.size);
  v.fileType = r.fileType;
  return v;
}

int ResultsHook::Open(const std::string& db, const results::RunStart& start, results::WriteGuard guard) {
  if (db.empty()) return 0;
  auto store = results::ResultsStore::Open(db);
  if (!store) {
    std::fprintf(stderr, "vnex: cannot use the results database: %s\n", store.error().description.c_str());
    return kExitFailed;
  }
  auto writer = results::RunWriter::Start(std::move(*store), start, std::move(guard));
  if (!writer) {
    std::fprintf(stderr, "vnex: cannot start a run in the results database: %s\n",
                 writer.error().description.c_str());
    return kExitFailed;
  }
  mWriter = std::move(*writer);
  return 0;
}

void ResultsHook::Attach(ScanReport& report) {
  if (!mWriter) return;
  report.SetFolderListener([this](const FolderRow& folder, const client::RecordSpool& rows) { Add(folder, rows); });
}

void ResultsHook::Add(const FolderRow& folder, const client::RecordSpool& rows) {
  if (!mWriter) return;
  // The records go in chunks read from the spool: a folder of any size
  // costs a chunk or two of memory here.
  mWriter->BeginFolder(FolderValuesOf(folder));
  std::vector<results::RecordValues> chunk;
  chunk.reserve(std::min(rows.size(), kChunkRecords));
  bool read = rows.ForEach([&](const RecordRow& r) {
    chunk.push_back(RecordValuesOf(r));
    if (chunk.size() >= kChunkRecords) {
      mWriter->AddRecords(std::move(chunk));
      chunk = {};
      chunk.reserve(kChunkRecords);
    }
  });
  if (!read) {
    // Fewer records than the scan made must not pass for the folder.
    mWriter->AbortFolder(MakeError("the records of " + folder.path + " could not be read back: " + rows.Error(),
                                   "vnex results"));
    return;
  }
  if (!chunk.empty()) mWriter->AddRecords(std::move(chunk));
  mWriter->EndFolder();
}

int ResultsHook::Finish(int outcome, client::RemoteObject* folder) {
  if (!mWriter) return outcome;
  results::RunEnd end;
  end.exitCode = outcome;
  if (folder) {
    auto last = folder->Get("LastError");
    if (last && last->type() == automation::VT::Str) end.lastError = last->AsStr();
  }
  auto r = mWriter->Finish(end);
  if (!r) {
    std::fprintf(stderr, "vnex: the results of run %lld were not all written: %s\n",
                 static_cast<long long>(mWriter->RunId()), r.error().description.c_str());
    return outcome ? outcome : kExitFailed;
  }
  return outcome;
}

}  // namespace vnex::cli
