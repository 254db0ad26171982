#include "client/cli/results_hook.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "client/results/time_text.h"
#include "common/mod/version.h"

namespace vnex::cli {
namespace {

using automation::Variant;

int64_t Whole(const Variant& v) { return static_cast<int64_t>(std::llround(v.ToR8().value_or(0.0))); }
std::optional<double> Days(const Variant& v) {
  if (v.type() != automation::VT::Date) return std::nullopt;
  return v.AsDate().days;
}
std::string Text(const Variant& v) { return v.type() == automation::VT::Str ? v.AsStr() : v.ToStr().value_or(""); }

results::RunStart Common(bool full) {
  results::RunStart s;
  s.full = full;
  s.version = std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
              std::to_string(kVersionRevision);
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

results::FolderValues FolderValuesOf(const std::vector<Variant>& a) {
  results::FolderValues f;
  if (a.size() != 15) return f;
  f.path = Text(a[0]);
  f.size = Whole(a[1]);
  f.avgSize = a[2].ToR8().value_or(0.0);
  f.show = a[3].ToBool().value_or(false);
  f.dirIndexAbove = Whole(a[4]);
  f.dirLevel = static_cast<int>(Whole(a[5]));
  f.createDate = Days(a[6]);
  f.updateDate = Days(a[7]);
  f.dateMostRecent = Days(a[8]);
  f.dirIndex = Whole(a[9]);
  f.owner = Text(a[10]);
  f.attributes = static_cast<int32_t>(Whole(a[11]));
  f.cntFiles = Whole(a[12]);
  f.cntMsgs = Whole(a[13]);
  f.sizeOnDisk = Whole(a[14]);
  return f;
}

results::RecordValues RecordValuesOf(const RecordRow& r) {
  results::RecordValues v;
  v.uid = r.uid;
  v.owner = r.owner;
  v.owner2 = r.owner2;
  v.ext = r.ext;
  v.filename = r.filename;
  v.modified = r.modifiedDays;
  v.created = r.createdDays;
  v.lastAccess = r.lastAccessDays;
  v.size = static_cast<int64_t>(std::llround(r.size));
  v.fileType = r.fileType;
  return v;
}

int ResultsHook::Open(const std::string& db, const results::RunStart& start, results::WriteGuard guard) {
  if (db.empty()) return 0;
  auto store = results::ResultsStore::Open(db);
  if (!store) {
    std::fprintf(stderr, "vnex: cannot use the results database: %s\n", store.error().description.c_str());
    return 1;
  }
  auto writer = results::RunWriter::Start(std::move(*store), start, std::move(guard));
  if (!writer) {
    std::fprintf(stderr, "vnex: cannot start a run in the results database: %s\n",
                 writer.error().description.c_str());
    return 1;
  }
  mWriter = std::move(*writer);
  return 0;
}

void ResultsHook::Attach(ScanReport& report) {
  if (!mWriter) return;
  report.SetFolderListener([this](const std::vector<Variant>& args, std::vector<RecordRow> rows) {
    std::vector<results::RecordValues> records;
    records.reserve(rows.size());
    for (const auto& r : rows) records.push_back(RecordValuesOf(r));
    mWriter->AddFolder(FolderValuesOf(args), std::move(records));
  });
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
    return outcome ? outcome : 1;
  }
  return outcome;
}

}  // namespace vnex::cli
