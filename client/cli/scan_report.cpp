#include "client/cli/scan_report.h"

#include "client/cli/progress_line.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/automation/json_writer.h"

namespace vnex::cli {

using automation::OleDate;
using Json = nlohmann::ordered_json;

namespace {

// What the tree shows where a figure was not counted.
constexpr const char* kNotCounted = "\u2013";

int64_t Whole(double d) { return static_cast<int64_t>(std::llround(d)); }

// `text` right-aligned in `width` columns (the dash takes three bytes, one column).
std::string Pad(const std::string& text, size_t width) {
  size_t columns = 0;
  for (unsigned char c : text) columns += (c & 0xC0) != 0x80;
  return columns >= width ? text : std::string(width - columns, ' ') + text;
}

Json DateJson(const std::optional<OleDate>& d) { return d ? Json(IsoUtc(*d)) : Json(nullptr); }

std::string Csv(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Every field of every row kind, in the order of the CSV columns.
const std::vector<std::string>& CsvColumns() {
  static const std::vector<std::string> columns{
      "type",          "path",        "name",         "level",           "size",          "avgSize",
      "attachments",   "messages",    "owner",        "created",         "updated",       "mostRecent",
      "dirIndex",      "dirIndexAbove", "attributes", "sizeOnDisk",      "folder",        "uid",
      "fileType",      "filename",    "ext",          "owner2",          "modified",      "lastAccess",
      "folders",       "skippedFolders", "skippedMessages", "skippedSize", "skippedNames", "topFolderMessages",
      "topFolderAttachments", "topFolderSize", "storeSize", "fileSize", "by", "key", "count"};
  return columns;
}

std::string CsvCell(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return Csv(v.get<std::string>());
  if (v.is_array()) {
    std::string out;
    for (const auto& e : v) out += (out.empty() ? "" : ";") + (e.is_string() ? e.get<std::string>() : e.dump());
    return Csv(out);
  }
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

void PrintRow(ReportForm form, const Json& row) {
  if (form == ReportForm::Json) {
    std::printf("%s\n", row.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    return;
  }
  std::string line;
  bool first = true;
  for (const std::string& c : CsvColumns()) {
    if (!first) line += ',';
    first = false;
    if (auto it = row.find(c); it != row.end()) line += CsvCell(*it);
  }
  std::printf("%s\n", line.c_str());
}

// The folder's own name: the last part of its display path.
std::string NameOf(const std::string& path) {
  std::string p = path;
  while (!p.empty() && p.back() == '\\') p.pop_back();
  auto slash = p.rfind('\\');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}


}  // namespace

ScanReport::ScanReport(ScanView options, bool progress)
    : mO(std::move(options)), mProgress(progress && ::isatty(2)), mNow(NowUtc()) {}

void ScanReport::Attach(client::ScanRecords& scan) {
  const bool records = mO.records || mO.top > 0 || mO.by != TotalsBy::None || mListener;
  scan.OnFolder([this](const FolderRow& f, const client::RecordSpool& rows) { Add(f, rows); }, records);
  // Rows printed as they come need no folder's worth of records: each is
  // printed as its fileset arrives (before its folder's row, as at the
  // folder's event), while the server goes on.
  if (records && !mListener && Streams() && mO.form != ReportForm::Tree)
    scan.OnRecord([this](const RecordRow& r) {
      if (Keeps(r)) Take(r, true);
    });
  scan.OnWait([this] { Progress(); });
}

bool ScanReport::Streams() const {
  return mO.sort == SortKey::None && mO.top == 0 && mO.maxDepth < 0 && mO.by == TotalsBy::None;
}

bool ScanReport::Keeps(const RecordRow& r) const {
  if (!mO.olderThan && !mO.newerThan) return true;
  if (!r.created) return false;
  const double age = mNow.days - r.created->days;
  if (mO.olderThan && !(age > *mO.olderThan)) return false;
  if (mO.newerThan && !(age < *mO.newerThan)) return false;
  return true;
}

void ScanReport::Add(const FolderRow& f, const client::RecordSpool& records) {
  mItems += f.attachments + f.messages;
  mBytes += f.size;
  if (mListener) mListener(f, records);
  const bool stream = Streams() && mO.form != ReportForm::Tree;
  records.ForEach([&](const RecordRow& r) {
    if (Keeps(r)) Take(r, stream);
  });
  mFolders.push_back(f);
  if (stream) EmitFolder(f);
  Progress();
}

namespace {

// Whether `a` comes before `b` among the largest attachments: larger, or as
// large and met first.
bool Larger(const std::pair<uint64_t, RecordRow>& a, const std::pair<uint64_t, RecordRow>& b) {
  if (a.second.size != b.second.size) return a.second.size > b.second.size;
  return a.first < b.first;
}

// Extensions are the attachments'; owners and years the messages' where
// messages were counted (an attachment's size is part of its message's).
int TotalsFileType(const ScanView& o) { return o.by != TotalsBy::Extension && o.counted ? 30 : 0; }

}  // namespace

void ScanReport::Take(const RecordRow& r, bool stream) {
  const uint64_t seq = mKept++;
  if (stream) {
    if (mO.records) EmitRecord(r);
    return;
  }
  if (mO.top > 0 && r.fileType == 0) {
    // The heap's front is the smallest kept: a later one of the same size never displaces it.
    std::pair<uint64_t, RecordRow> e{seq, r};
    if (mTop.size() < static_cast<size_t>(mO.top)) {
      mTop.push_back(std::move(e));
      std::push_heap(mTop.begin(), mTop.end(), Larger);
    } else if (Larger(e, mTop.front())) {
      std::pop_heap(mTop.begin(), mTop.end(), Larger);
      mTop.back() = std::move(e);
      std::push_heap(mTop.begin(), mTop.end(), Larger);
    }
  }
  if (mO.by != TotalsBy::None && r.fileType == TotalsFileType(mO)) {
    std::string key;
    if (mO.by == TotalsBy::Owner) key = r.owner.empty() ? "(none)" : r.owner;
    else if (mO.by == TotalsBy::Extension) key = r.ext.empty() ? "(none)" : AsciiLower(r.ext);
    else key = r.created ? std::to_string(automation::ToCivil(*r.created).year) : "(no date)";
    auto& t = mTotals[key];
    ++t.first;
    t.second += r.size;
  }
  if (mO.form != ReportForm::Tree && mO.records && mO.top == 0 && mO.by == TotalsBy::None) {
    if (mO.sort == SortKey::Size) mBySize.emplace_back(r.size, mLater.size());
    else if (mO.sort == SortKey::Name) mByName.emplace_back(AsciiLower(r.filename), mLater.size());
    mLater.Append(r);
  }
}

void ScanReport::CsvHeader() {
  if (mCsvHeader || mO.form != ReportForm::Csv) return;
  std::string line;
  for (const std::string& c : CsvColumns()) line += (line.empty() ? "" : ",") + c;
  std::printf("%s\n", line.c_str());
  mCsvHeader = true;
}

namespace {

void DateField(automation::JsonWriter& w, const char* key, const std::optional<OleDate>& d) {
  w.Key(key);
  if (!d) {
    w.Null();
    return;
  }
  // The text of IsoUtc, digit by digit (three dates a record, a formatted print each otherwise).
  const automation::CivilTime c = automation::ToCivil(*d);
  const int two[] = {c.month, c.day, c.hour, c.minute, c.second};
  bool plain = c.year >= 0 && c.year <= 9999;
  for (int v : two) plain = plain && v >= 0 && v <= 99;
  if (!plain) {
    w.String(IsoUtc(*d));
    return;
  }
  char text[] = "0000-00-00T00:00:00+00:00";
  for (int i = 3, y = c.year; i >= 0; --i, y /= 10) text[i] = static_cast<char>('0' + y % 10);
  for (size_t k = 0; k < 5; ++k) {
    text[5 + 3 * k] = static_cast<char>('0' + two[k] / 10);
    text[6 + 3 * k] = static_cast<char>('0' + two[k] % 10);
  }
  w.String(std::string_view(text, sizeof text - 1));
}

// One line of JSON to stdout, written as one block into its (large) buffer.
void PutLine(std::string& line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// The fields of each row, in their order and form, named once for both ways
// a row is written: straight to JSON text, or as a tree for CSV and tables.
template <class Sink>
void FolderFields(Sink& put, const FolderRow& f, bool counted) {
  put("type", "folder");
  put("path", f.path);
  put("name", NameOf(f.path));
  put("level", f.level);
  put("size", Whole(f.size));
  put("avgSize", f.avgSize);
  put("attachments", f.attachments);
  if (counted) put("messages", f.messages);
  else put("messages", nullptr);
  put("owner", f.owner);
  put("created", f.created);
  put("updated", f.updated);
  put("mostRecent", f.mostRecent);
  put("dirIndex", Whole(f.dirIndex));
  put("dirIndexAbove", Whole(f.dirIndexAbove));
  put("attributes", f.attributes);
  put("sizeOnDisk", Whole(f.sizeOnDisk));
}

template <class Sink>
void RecordFields(Sink& put, const RecordRow& r) {
  put("type", "record");
  put("folder", r.folder);
  put("uid", r.uid);
  put("fileType", r.fileType);
  put("filename", r.filename);
  put("ext", r.ext);
  put("size", Whole(r.size));
  put("owner", r.owner);
  put("owner2", r.owner2);
  put("modified", r.modified);
  put("created", r.created);
  put("lastAccess", r.lastAccess);
}

struct WriterSink {
  automation::JsonWriter& w;
  void operator()(const char* key, std::string_view v) {
    w.Key(key);
    w.String(v);
  }
  template <class I>
    requires std::is_integral_v<I>
  void operator()(const char* key, I v) {
    w.Key(key);
    w.Int(static_cast<int64_t>(v));
  }
  void operator()(const char* key, double v) {
    w.Key(key);
    w.Double(v);
  }
  void operator()(const char* key, std::nullptr_t) {
    w.Key(key);
    w.Null();
  }
  void operator()(const char* key, const std::optional<OleDate>& d) { DateField(w, key, d); }
};

struct TreeSink {
  Json& row;
  void operator()(const char* key, std::string_view v) { row[key] = std::string(v); }
  template <class V>
  void operator()(const char* key, const V& v) { row[key] = v; }
  void operator()(const char* key, std::nullptr_t) { row[key] = nullptr; }
  void operator()(const char* key, const std::optional<OleDate>& d) { row[key] = DateJson(d); }
};

}  // namespace

void ScanReport::EmitFolder(const FolderRow& f) {
  CsvHeader();
  if (mO.form == ReportForm::Json) {
    mLine.clear();
    automation::JsonWriter w(mLine);
    w.BeginObject();
    WriterSink put{w};
    FolderFields(put, f, mO.counted);
    w.EndObject();
    PutLine(mLine);
    return;
  }
  Json j = Json::object();
  TreeSink put{j};
  FolderFields(put, f, mO.counted);
  PrintRow(mO.form, j);
}

void ScanReport::EmitRecord(const RecordRow& r) {
  CsvHeader();
  if (mO.form == ReportForm::Json) {
    mLine.clear();
    automation::JsonWriter w(mLine);
    w.BeginObject();
    WriterSink put{w};
    RecordFields(put, r);
    w.EndObject();
    PutLine(mLine);
    return;
  }
  Json j = Json::object();
  TreeSink put{j};
  RecordFields(put, r);
  PrintRow(mO.form, j);
}

void ScanReport::Progress(bool final) {
  if (!mProgress) return;
  auto now = std::chrono::steady_clock::now();
  if (!final && now - mLastProgress < std::chrono::milliseconds(100)) return;
  mLastProgress = now;
  double secs = std::chrono::duration<double>(now - mStart).count();
  std::string share = Percent(mBytes, mProgressTotal, final);
  std::string where = mFolders.empty() ? "" : "  " + PathTail(mFolders.back().path, 60);
  std::fprintf(stderr, "\r\033[Kfolders %zu  items %lld  %s%s%s  %.1f s%s", mFolders.size(),
               static_cast<long long>(mItems), Size(mBytes).c_str(), share.empty() ? "" : "  ", share.c_str(), secs,
               where.c_str());
  if (final) std::fputc('\n', stderr);
  std::fflush(stderr);
}

namespace {

// The reported folders as a tree: parents tied by dirIndexAbove, totals of
// every folder and everything below it, and the order rows are shown in.
struct Tree {
  std::vector<int> parent;                 // -1: none reported
  std::vector<std::vector<size_t>> children;
  std::vector<size_t> roots;
  std::vector<double> total;
  std::vector<int64_t> attachments, messages;
  std::vector<int> depth;
};

Tree BuildTree(const std::vector<FolderRow>& folders) {
  Tree t;
  const size_t n = folders.size();
  t.parent.assign(n, -1);
  t.children.resize(n);
  t.total.assign(n, 0);
  t.attachments.assign(n, 0);
  t.messages.assign(n, 0);
  t.depth.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    // The parent is the nearest earlier folder whose number is this one's dirIndexAbove.
    for (size_t p = i; p-- > 0;) {
      if (folders[p].dirIndex == folders[i].dirIndexAbove && folders[p].level < folders[i].level) {
        t.parent[i] = static_cast<int>(p);
        break;
      }
    }
    if (t.parent[i] < 0) t.roots.push_back(i);
    else t.children[static_cast<size_t>(t.parent[i])].push_back(i);
  }
  for (size_t i = n; i-- > 0;) {
    t.total[i] += folders[i].size;
    t.attachments[i] += folders[i].attachments;
    t.messages[i] += folders[i].messages;
    if (t.parent[i] >= 0) {
      auto p = static_cast<size_t>(t.parent[i]);
      t.total[p] += t.total[i];
      t.attachments[p] += t.attachments[i];
      t.messages[p] += t.messages[i];
    }
  }
  for (size_t i = 0; i < n; ++i) t.depth[i] = t.parent[i] < 0 ? 0 : t.depth[static_cast<size_t>(t.parent[i])] + 1;
  return t;
}

// Pre-order, siblings sorted by `key`; folders deeper than maxDepth left out.
std::vector<size_t> Order(const Tree& t, const std::vector<FolderRow>& folders, SortKey key, int maxDepth) {
  auto sorted = [&](std::vector<size_t> v) {
    auto items = [&](size_t i) { return t.attachments[i] + t.messages[i]; };
    if (key == SortKey::Size)
      std::stable_sort(v.begin(), v.end(), [&](size_t a, size_t b) { return t.total[a] > t.total[b]; });
    else if (key == SortKey::Count)
      std::stable_sort(v.begin(), v.end(), [&](size_t a, size_t b) { return items(a) > items(b); });
    else if (key == SortKey::Name)
      std::stable_sort(v.begin(), v.end(), [&](size_t a, size_t b) {
        return AsciiLower(NameOf(folders[a].path)) < AsciiLower(NameOf(folders[b].path));
      });
    return v;
  };
  std::vector<size_t> out;
  std::function<void(size_t)> visit = [&](size_t i) {
    if (maxDepth >= 0 && t.depth[i] > maxDepth) return;
    out.push_back(i);
    for (size_t c : sorted(t.children[i])) visit(c);
  };
  for (size_t r : sorted(t.roots)) visit(r);
  return out;
}

}  // namespace

bool ScanReport::Finish(const StoreFacts& facts) {
  Progress(true);
  if (mO.form == ReportForm::Tree) {
    if (mO.top > 0) PrintTop();
    if (mO.by != TotalsBy::None) PrintTotals();
    if (mO.top == 0 && mO.by == TotalsBy::None) PrintTree(facts);
    PrintSummary(facts);
    return true;
  }
  if (!Streams()) {
    if (mO.top > 0) {
      PrintTop();
    } else if (mO.by != TotalsBy::None) {
      PrintTotals();
    } else {
      Tree t = BuildTree(mFolders);
      // As in the tree, a store root the scan does not report counts as the top.
      const int shift = facts.rootPath.empty() ? 0 : 1;
      if (mO.maxDepth < 0 || mO.maxDepth >= shift) {
        for (size_t i : Order(t, mFolders, mO.sort, mO.maxDepth < 0 ? -1 : mO.maxDepth - shift))
          EmitFolder(mFolders[i]);
      }
      if (mO.records) {
        // Sorted by their keys, ties in scan order (an in-place sort needs no
        // second copy of the keys); then read one by one.
        bool read = true;
        RecordRow r;
        auto emitAt = [&](uint64_t i) {
          if (read && (read = mLater.ReadAt(static_cast<size_t>(i), r))) EmitRecord(r);
        };
        if (mO.sort == SortKey::Size) {
          std::sort(mBySize.begin(), mBySize.end(),
                    [](auto& a, auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
          for (const auto& k : mBySize) emitAt(k.second);
        } else if (mO.sort == SortKey::Name) {
          std::sort(mByName.begin(), mByName.end(),
                    [](auto& a, auto& b) { return a.first != b.first ? a.first < b.first : a.second < b.second; });
          for (const auto& k : mByName) emitAt(k.second);
        } else {
          read = mLater.ForEach([this](const RecordRow& row) { EmitRecord(row); });
        }
        if (!read) {
          std::fprintf(stderr, "vnex: %s\n", mLater.Error().c_str());
          return false;
        }
      }
    }
  }
  PrintSummary(facts);
  return true;
}

void ScanReport::PrintTree(const StoreFacts& facts) {
  Tree t = BuildTree(mFolders);
  std::printf("%10s %10s %8s %8s  %s\n", "total", "own", "messages", "attach.", "folder");
  auto count = [&](int64_t n) { return Pad(mO.counted ? std::to_string(n) : std::string(kNotCounted), 8); };
  // A store root the scan does not report (a PST's top folder) heads the
  // tree with what this process counted in it.
  const int shift = !facts.rootPath.empty() && !t.roots.empty() ? 1 : 0;
  if (shift) {
    double all = 0;
    int64_t att = 0, msgs = 0;
    for (size_t r : t.roots) {
      all += t.total[r];
      att += t.attachments[r];
      msgs += t.messages[r];
    }
    std::string own = Pad(kNotCounted, 10), ownMsgs = count(msgs);
    if (facts.outside) {
      all += facts.outside->rootSize;
      att += facts.outside->rootAttachments;
      own = Pad(Size(facts.outside->rootSize), 10);
      if (mO.counted) ownMsgs = count(msgs + facts.outside->rootMessages);
    }
    std::printf("%10s %s %s %8lld  %s\n", Size(all).c_str(), own.c_str(), ownMsgs.c_str(),
                static_cast<long long>(att), facts.rootPath.c_str());
  }
  if (mO.maxDepth >= 0 && mO.maxDepth < shift) return;
  std::vector<size_t> order = Order(t, mFolders, mO.sort, mO.maxDepth < 0 ? -1 : mO.maxDepth - shift);
  for (size_t i : order) {
    const FolderRow& f = mFolders[i];
    const int depth = t.depth[i] + shift;
    std::string indent(static_cast<size_t>(depth) * 2, ' ');
    const bool underShown = t.parent[i] >= 0 || shift;
    std::string label = mO.paths || !underShown ? f.path : NameOf(f.path);
    std::printf("%10s %10s %s %8lld  %s%s\n", Size(t.total[i]).c_str(), Size(f.size).c_str(),
                count(f.messages).c_str(), static_cast<long long>(f.attachments), indent.c_str(), label.c_str());
  }
}

void ScanReport::PrintTop() {
  const size_t n = static_cast<size_t>(mO.top);
  std::vector<size_t> folders(mFolders.size());
  for (size_t i = 0; i < folders.size(); ++i) folders[i] = i;
  std::stable_sort(folders.begin(), folders.end(),
                   [&](size_t a, size_t b) { return mFolders[a].size > mFolders[b].size; });
  if (folders.size() > n) folders.resize(n);
  std::sort_heap(mTop.begin(), mTop.end(), Larger);
  std::vector<const RecordRow*> atts;
  for (const auto& e : mTop) atts.push_back(&e.second);
  if (mO.form != ReportForm::Tree) {
    for (size_t i : folders) EmitFolder(mFolders[i]);
    for (const RecordRow* r : atts) EmitRecord(*r);
    return;
  }
  std::printf("Largest folders (own size)\n%10s %8s  %s\n", "size", "attach.", "folder");
  for (size_t i : folders) {
    const FolderRow& f = mFolders[i];
    std::printf("%10s %8lld  %s\n", Size(f.size).c_str(), static_cast<long long>(f.attachments), f.path.c_str());
  }
  // The UID is what `vnex attachment` and `vnex archive` act on, and it tells
  // apart attachments of the same name in one folder.
  std::printf("\nLargest attachments\n%10s  %-10s  %s  (UID)\n", "size", "created", "attachment");
  for (const RecordRow* r : atts) {
    std::string date = r->created ? automation::OleDateToIso(*r->created).substr(0, 10) : "-";
    std::printf("%10s  %-10s  %s%s  (%s)\n", Size(r->size).c_str(), date.c_str(), r->folder.c_str(),
                r->filename.c_str(), r->uid.c_str());
  }
  if (mKept == 0 && (mO.olderThan || mO.newerThan)) std::printf("(no attachment of those ages)\n");
  std::printf("\n");
}

void ScanReport::PrintTotals() {
  const int wanted = TotalsFileType(mO);
  const bool messages = wanted == 30;
  std::vector<std::pair<std::string, std::pair<int64_t, double>>> rows(mTotals.begin(), mTotals.end());
  if (mO.by != TotalsBy::Year || mO.sort == SortKey::Size) {
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
      if (mO.sort == SortKey::Name) return a.first < b.first;
      if (mO.sort == SortKey::Count) return a.second.first > b.second.first;
      return a.second.second > b.second.second;
    });
  }
  const char* by = mO.by == TotalsBy::Owner ? "owner" : mO.by == TotalsBy::Extension ? "extension" : "year";
  if (mO.form != ReportForm::Tree) {
    CsvHeader();
    for (const auto& [key, v] : rows) {
      PrintRow(mO.form, Json{{"type", "total"},
                             {"by", by},
                             {"key", key},
                             {"fileType", wanted},
                             {"count", v.first},
                             {"size", Whole(v.second)}});
    }
    return;
  }
  std::printf("%s by %s\n%10s %8s  %s\n", messages ? "Messages" : "Attachments", by, "size", "count", by);
  for (const auto& [key, v] : rows) {
    std::printf("%10s %8lld  %s\n", Size(v.second).c_str(), static_cast<long long>(v.first), key.c_str());
  }
  std::printf("\n");
}

void ScanReport::PrintSummary(const StoreFacts& facts) {
  double size = 0;
  int64_t attachments = 0, messages = 0;
  double storeSize = 0;
  for (const FolderRow& f : mFolders) {
    size += f.size;
    attachments += f.attachments;
    messages += f.messages;
    if (f.sizeOnDisk != f.size) storeSize += f.sizeOnDisk;  // a mailbox root: its whole store
  }
  const OutsideWalk* out = facts.outside ? &*facts.outside : nullptr;
  if (mO.form != ReportForm::Tree) {
    CsvHeader();
    Json j{{"type", "summary"},
           {"folders", static_cast<int64_t>(mFolders.size())},
           {"size", Whole(size)},
           {"attachments", attachments},
           {"messages", mO.counted ? Json(messages) : Json(nullptr)}};
    if (out) {
      j["skippedFolders"] = out->skippedFolders;
      j["skippedMessages"] = out->skippedMessages;
      j["skippedSize"] = Whole(out->skippedSize);
      j["skippedNames"] = out->skippedNames;
      j["topFolderMessages"] = out->rootMessages;
      j["topFolderAttachments"] = out->rootAttachments;
      j["topFolderSize"] = Whole(out->rootSize);
    } else {
      for (const char* k : {"skippedFolders", "skippedMessages", "skippedSize", "skippedNames", "topFolderMessages",
                            "topFolderAttachments", "topFolderSize"})
        j[k] = nullptr;
    }
    j["storeSize"] = storeSize > 0 ? Json(Whole(storeSize)) : Json(nullptr);
    j["fileSize"] = facts.fileSize ? Json(*facts.fileSize) : Json(nullptr);
    PrintRow(mO.form, j);
    return;
  }
  auto n = [](int64_t count, const char* what) {
    return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
  };
  const auto folders = static_cast<int64_t>(mFolders.size());
  if (mO.counted) {
    std::printf("%s, %s, %s, %s in messages\n", n(folders, "folder").c_str(), n(messages, "message").c_str(),
                n(attachments, "attachment").c_str(), Size(size).c_str());
  } else {
    std::printf("%s, %s, %s in messages; messages were not counted (--full counts them)\n",
                n(folders, "folder").c_str(), n(attachments, "attachment").c_str(), Size(size).c_str());
  }
  double all = size;
  if (out) {
    if (out->skippedFolders > 0) {
      std::string names;
      for (const auto& n : out->skippedNames) names += (names.empty() ? "" : ", ") + n;
      std::printf("%lld folders skipped (%s and what is below them), %lld messages, %s\n",
                  static_cast<long long>(out->skippedFolders), names.c_str(),
                  static_cast<long long>(out->skippedMessages), Size(out->skippedSize).c_str());
    }
    if (out->rootMessages > 0) {
      std::printf("%lld messages kept in the top folder itself (%s), %lld attachments, %s\n",
                  static_cast<long long>(out->rootMessages), out->rootName.c_str(),
                  static_cast<long long>(out->rootAttachments), Size(out->rootSize).c_str());
    }
    all += out->skippedSize + out->rootSize;
    if (out->skippedFolders > 0 || out->rootMessages > 0)
      std::printf("%s in all messages of the store\n", Size(all).c_str());
  } else if (!facts.outsideError.empty()) {
    std::printf("what the scan skips could not be read: %s\n", facts.outsideError.c_str());
  }
  if (storeSize > 0) std::printf("the store gives %s for its messages\n", Size(storeSize).c_str());
  if (facts.fileSize) {
    std::printf("sizes are the messages' sizes, not bytes of the file: the file is %s (%lld bytes)\n",
                Size(static_cast<double>(*facts.fileSize)).c_str(), static_cast<long long>(*facts.fileSize));
  }
}

}  // namespace vnex::cli
