#include "client/cli/scan_report.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <utility>
#include <nlohmann/json.hpp>

#include "client/cli/value_text.h"

namespace vnex::cli {

using automation::Variant;

namespace {

double Number(const Variant& v) { return v.ToR8().value_or(0.0); }
std::string Text(const Variant& v) { return v.type() == automation::VT::Str ? v.AsStr() : v.ToStr().value_or(""); }
std::string Date(const Variant& v) {
  if (v.type() != automation::VT::Date) return "";
  return automation::OleDateToIso(v.AsDate());
}
std::optional<double> Days(const Variant& v) {
  if (v.type() != automation::VT::Date) return std::nullopt;
  return v.AsDate().days;
}
std::string Csv(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}
std::string Whole(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", d);
  return buf;
}

}  // namespace

std::string HumanSize(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0) std::snprintf(buf, sizeof buf, "%.0f %s", bytes, units[u]);
  else std::snprintf(buf, sizeof buf, "%.1f %s", bytes, units[u]);
  return buf;
}

ScanReport::ScanReport(ReportForm form, bool records, bool progress)
    : mForm(form), mRecords(records), mProgress(progress && ::isatty(2)) {}

Result<void> ScanReport::Attach(client::Connection& conn, client::RemoteObject& folder) {
  auto cookie = conn.Advise(folder, [this, &folder](client::Event& e) -> Result<void> {
    if (e.name == "NewFileset" && e.args.size() == 2) {
      if (mRecords || mListener) ReadRecords(folder, Text(e.args[1]));
    } else if (e.name == "NewFolder" && e.args.size() == 15) {
      FolderRow f;
      f.path = Text(e.args[0]);
      f.size = Number(e.args[1]);
      f.avgSize = Number(e.args[2]);
      f.dirIndexAbove = Number(e.args[4]);
      f.level = static_cast<int>(Number(e.args[5]));
      f.created = Date(e.args[6]);
      f.updated = Date(e.args[7]);
      f.mostRecent = Date(e.args[8]);
      f.dirIndex = Number(e.args[9]);
      f.owner = Text(e.args[10]);
      f.files = static_cast<int64_t>(Number(e.args[12]));
      f.messages = static_cast<int64_t>(Number(e.args[13]));
      mItems += f.files + f.messages;
      mBytes += f.size;
      if (mRecords || mListener) ReadRecords(folder, f.path);
      if (mListener) mListener(e.args, std::exchange(mPending, {}));
      mFolders.push_back(f);
      EmitFolder(f);
      Progress();
    }
    return Ok();
  });
  if (!cookie) return cookie.error();
  return Ok();
}

void ScanReport::ReadRecords(client::RemoteObject& folder, const std::string& path) {
  for (int32_t i = 1; i <= 100; ++i) {
    auto v = folder.Get("Files", {Variant(i)});
    if (!v || v->type() != automation::VT::Object || !v->AsObject()) break;
    auto& rec = static_cast<client::RemoteObject&>(*v->AsObject());
    RecordRow r;
    r.folder = path;
    r.uid = Text(rec.Get("UID").value_or(Variant()));
    r.owner = Text(rec.Get("Owner").value_or(Variant()));
    r.owner2 = Text(rec.Get("Owner2").value_or(Variant()));
    r.ext = Text(rec.Get("Ext").value_or(Variant()));
    r.filename = Text(rec.Get("Filename").value_or(Variant()));
    Variant modified = rec.Get("Modified").value_or(Variant()), created = rec.Get("Created").value_or(Variant()),
            lastAccess = rec.Get("LastAccess").value_or(Variant());
    r.modified = Date(modified);
    r.created = Date(created);
    r.lastAccess = Date(lastAccess);
    r.modifiedDays = Days(modified);
    r.createdDays = Days(created);
    r.lastAccessDays = Days(lastAccess);
    r.size = Number(rec.Get("Size").value_or(Variant()));
    r.fileType = static_cast<int>(Number(rec.Get("FileType").value_or(Variant())));
    EmitRecord(r);
    if (mListener) mPending.push_back(std::move(r));
  }
}

void ScanReport::CsvHeader() {
  if (mCsvHeader) return;
  std::printf("type,path,level,size,avgsize,attachments,messages,owner,created,updated,mostrecent,"
              "dirindex,dirindexabove,uid,filename,ext,filetype\n");
  mCsvHeader = true;
}

void ScanReport::EmitFolder(const FolderRow& f) {
  if (mForm == ReportForm::Json) {
    nlohmann::ordered_json j{{"type", "folder"},       {"path", f.path},           {"level", f.level},
                             {"size", f.size},         {"avgSize", f.avgSize},     {"attachments", f.files},
                             {"messages", f.messages}, {"owner", f.owner},         {"created", f.created},
                             {"updated", f.updated},   {"mostRecent", f.mostRecent}, {"dirIndex", f.dirIndex},
                             {"dirIndexAbove", f.dirIndexAbove}};
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  } else if (mForm == ReportForm::Csv) {
    CsvHeader();
    std::printf("folder,%s,%d,%s,%g,%lld,%lld,%s,%s,%s,%s,%s,%s,,,,\n", Csv(f.path).c_str(), f.level,
                Whole(f.size).c_str(), f.avgSize, static_cast<long long>(f.files), static_cast<long long>(f.messages),
                Csv(f.owner).c_str(), f.created.c_str(), f.updated.c_str(), f.mostRecent.c_str(),
                Whole(f.dirIndex).c_str(), Whole(f.dirIndexAbove).c_str());
  }
}

void ScanReport::EmitRecord(const RecordRow& r) {
  if (mForm == ReportForm::Json) {
    nlohmann::ordered_json j{{"type", "record"},      {"folder", r.folder},         {"uid", r.uid},
                             {"fileType", r.fileType}, {"filename", r.filename},    {"ext", r.ext},
                             {"size", r.size},        {"owner", r.owner},           {"owner2", r.owner2},
                             {"modified", r.modified}, {"created", r.created},      {"lastAccess", r.lastAccess}};
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  } else if (mForm == ReportForm::Csv) {
    CsvHeader();
    std::printf("record,%s,,%s,,,,%s,%s,%s,,,,%s,%s,%s,%d\n", Csv(r.folder).c_str(), Whole(r.size).c_str(),
                Csv(r.owner).c_str(), r.created.c_str(), r.modified.c_str(), Csv(r.uid).c_str(),
                Csv(r.filename).c_str(), Csv(r.ext).c_str(), r.fileType);
  }
}

void ScanReport::Progress(bool final) {
  if (!mProgress) return;
  auto now = std::chrono::steady_clock::now();
  if (!final && now - mLastProgress < std::chrono::milliseconds(100)) return;
  mLastProgress = now;
  double secs = std::chrono::duration<double>(now - mStart).count();
  std::fprintf(stderr, "\r\033[Kfolders %zu  items %lld  %s  %.1f s", mFolders.size(),
               static_cast<long long>(mItems), HumanSize(mBytes).c_str(), secs);
  if (final) std::fputc('\n', stderr);
  std::fflush(stderr);
}

void ScanReport::Finish() {
  Progress(true);
  if (mForm != ReportForm::Tree) return;
  // Totals of every folder and everything below it, tied by dirIndexAbove.
  std::vector<double> total(mFolders.size());
  std::vector<int64_t> items(mFolders.size());
  for (size_t i = mFolders.size(); i-- > 0;) {
    total[i] += mFolders[i].size;
    items[i] += mFolders[i].files + mFolders[i].messages;
    // The parent is the nearest earlier folder whose number is this one's dirIndexAbove.
    for (size_t p = i; p-- > 0;) {
      if (mFolders[p].dirIndex == mFolders[i].dirIndexAbove && mFolders[p].level < mFolders[i].level) {
        total[p] += total[i];
        items[p] += items[i];
        break;
      }
    }
  }
  int base = 0;
  for (size_t i = 0; i < mFolders.size(); ++i) base = i == 0 ? mFolders[i].level : std::min(base, mFolders[i].level);
  std::printf("%10s %10s %8s %8s  %s\n", "total", "own", "messages", "attach.", "folder");
  for (size_t i = 0; i < mFolders.size(); ++i) {
    const FolderRow& f = mFolders[i];
    std::string indent(static_cast<size_t>(std::max(0, f.level - base)) * 2, ' ');
    std::printf("%10s %10s %8lld %8lld  %s%s\n", HumanSize(total[i]).c_str(), HumanSize(f.size).c_str(),
                static_cast<long long>(f.messages), static_cast<long long>(f.files), indent.c_str(), f.path.c_str());
  }
  double all = 0;
  int64_t allItems = 0;
  for (size_t i = 0; i < mFolders.size(); ++i) {
    all += mFolders[i].size;
    allItems += mFolders[i].files + mFolders[i].messages;
  }
  std::printf("%zu folders, %lld items counted, %s in all\n", mFolders.size(), static_cast<long long>(allItems),
              HumanSize(all).c_str());
}

}  // namespace vnex::cli
