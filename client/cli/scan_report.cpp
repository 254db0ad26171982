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

std::string Date(const std::optional<automation::OleDate>& d) { return d ? automation::OleDateToIso(*d) : ""; }
std::string Csv(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

ScanReport::ScanReport(ReportForm form, bool records, bool progress)
    : mForm(form), mRecords(records), mProgress(progress && ::isatty(2)) {}

void ScanReport::Attach(client::ScanRecords& scan) {
  scan.OnFolder([this](const FolderRow& f, std::vector<RecordRow>& records) { Add(f, records); },
                mRecords || mListener);
  scan.OnWait([this] { Progress(); });
}

void ScanReport::Add(const FolderRow& f, std::vector<RecordRow>& records) {
  mItems += f.attachments + f.messages;
  mBytes += f.size;
  for (const RecordRow& r : records) EmitRecord(r);
  if (mListener) mListener(f, records);
  mFolders.push_back(f);
  EmitFolder(f);
  Progress();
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
                             {"size", f.size},         {"avgSize", f.avgSize},     {"attachments", f.attachments},
                             {"messages", f.messages}, {"owner", f.owner},         {"created", Date(f.created)},
                             {"updated", Date(f.updated)},   {"mostRecent", Date(f.mostRecent)}, {"dirIndex", f.dirIndex},
                             {"dirIndexAbove", f.dirIndexAbove}};
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  } else if (mForm == ReportForm::Csv) {
    CsvHeader();
    std::printf("folder,%s,%d,%s,%g,%lld,%lld,%s,%s,%s,%s,%s,%s,,,,\n", Csv(f.path).c_str(), f.level,
                WholeNumber(f.size).c_str(), f.avgSize, static_cast<long long>(f.attachments), static_cast<long long>(f.messages),
                Csv(f.owner).c_str(), Date(f.created).c_str(), Date(f.updated).c_str(), Date(f.mostRecent).c_str(),
                WholeNumber(f.dirIndex).c_str(), WholeNumber(f.dirIndexAbove).c_str());
  }
}

void ScanReport::EmitRecord(const RecordRow& r) {
  if (mForm == ReportForm::Json) {
    nlohmann::ordered_json j{{"type", "record"},      {"folder", r.folder},         {"uid", r.uid},
                             {"fileType", r.fileType}, {"filename", r.filename},    {"ext", r.ext},
                             {"size", r.size},        {"owner", r.owner},           {"owner2", r.owner2},
                             {"modified", Date(r.modified)}, {"created", Date(r.created)},      {"lastAccess", Date(r.lastAccess)}};
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  } else if (mForm == ReportForm::Csv) {
    CsvHeader();
    std::printf("record,%s,,%s,,,,%s,%s,%s,,,,%s,%s,%s,%d\n", Csv(r.folder).c_str(), WholeNumber(r.size).c_str(),
                Csv(r.owner).c_str(), Date(r.created).c_str(), Date(r.modified).c_str(), Csv(r.uid).c_str(),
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
    items[i] += mFolders[i].attachments + mFolders[i].messages;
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
                static_cast<long long>(f.messages), static_cast<long long>(f.attachments), indent.c_str(), f.path.c_str());
  }
  double all = 0;
  int64_t allItems = 0;
  for (size_t i = 0; i < mFolders.size(); ++i) {
    all += mFolders[i].size;
    allItems += mFolders[i].attachments + mFolders[i].messages;
  }
  std::printf("%zu folders, %lld items counted, %s in all\n", mFolders.size(), static_cast<long long>(allItems),
              HumanSize(all).c_str());
}

}  // namespace vnex::cli
