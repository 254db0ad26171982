#include "client/scan_records.h"

#include "client/row_text.h"

#include <strings.h>

#include <charconv>
#include <cmath>
#include <climits>
#include <filesystem>
#include <utility>

namespace vnex::client {

using automation::Variant;

namespace {

// The arguments of an event by the names its declaration gives them.
class Args {
 public:
  explicit Args(const Event& e) : mEvent(e) {}
  const Variant* Find(const char* name) const {
    if (!mEvent.member) return nullptr;
    const auto& params = mEvent.member->params;
    for (size_t i = 0; i < params.size() && i < mEvent.args.size(); ++i) {
      if (strcasecmp(params[i].name.c_str(), name) == 0) return &mEvent.args[i];
    }
    return nullptr;
  }
  double Number(const char* name) const {
    const Variant* v = Find(name);
    return v ? v->ToR8().value_or(0.0) : 0.0;
  }
  int64_t Whole(const char* name) const { return static_cast<int64_t>(std::llround(Number(name))); }
  std::string Text(const char* name) const {
    const Variant* v = Find(name);
    return v ? TextOf(*v) : std::string();
  }
  std::optional<automation::OleDate> Date(const char* name) const {
    const Variant* v = Find(name);
    return v ? DateOf(*v) : std::nullopt;
  }
  static std::string TextOf(const Variant& v) {
    return v.type() == automation::VT::Str ? v.AsStr() : v.ToStr().value_or("");
  }
  // The date 0 (30 December 1899) is how the scan says "no date".
  static std::optional<automation::OleDate> DateOf(const Variant& v) {
    if (v.type() != automation::VT::Date || v.AsDate().days == 0) return std::nullopt;
    return v.AsDate();
  }

 private:
  const Event& mEvent;
};

// A record's property by the member resolved once for its class; empty where the class lacks it.
Variant Property(RemoteObject& obj, const automation::MemberInfo* member) {
  if (!member) return Variant();
  std::vector<Variant> none;
  return automation::Invoke(obj, *member, automation::InvokeKind::Get, none).value_or(Variant());
}

// The File properties a record carries, in the order of RecordMembers.
constexpr const char* kRecordProperties[] = {"UID",      "Owner",   "Owner2",     "Ext",  "Filename",
                                             "Modified", "Created", "LastAccess", "Size", "FileType"};

}  // namespace

std::string DefaultPstDisplayPath(const std::string& pstFile) {
  return std::filesystem::path(pstFile).filename().string() + "\\";
}

int32_t StartPathTypeOf(const std::string& scope) { return scope == "public" ? 1 : scope == "all" ? 32 : 0; }

ScanRecords::~ScanRecords() {
  if (mCookie) (void)mConn.Unadvise(*mCookie);
}

Result<void> ScanRecords::Connect() {
  if (mCookie) return Ok();
  if (!mFolder.Class().events || !mFolder.Class().events->Find("NewFolder"))
    return MakeError("cannot connect to the scan's events: the server's type library declares no NewFolder event");
  // With the records sent along, nothing is read from an event while it is
  // open: it is answered as it arrives, and the scan goes on while this
  // client decodes and handles it.
  client::AdviseOptions options;
  options.answerOnArrival = {"NewFileset", "NewFolder"};
  auto cookie = mConn.Advise(mFolder, [this](Event& e) { return Handle(e); }, std::move(options));
  if (!cookie) return MakeError("cannot connect to the scan's events: " + cookie.error().description);
  mCookie = *cookie;
  return Ok();
}

Result<void> ScanRecords::Handle(Event& e) {
  Args a(e);
  if (strcasecmp(e.name.c_str(), "NewFileset") == 0) {
    if (mWantRecords) ReadRecords(e, a.Text("Path"));
    // Everything needed is copied: the server goes on with the scan.
    mConn.AnswerEvent();
  } else if (strcasecmp(e.name.c_str(), "NewFolder") == 0) {
    ScanFolder f;
    f.path = a.Text("Path");
    f.size = a.Number("Size");
    f.avgSize = a.Number("AvgSize");
    const Variant* show = a.Find("Show");
    f.show = show ? show->ToBool().value_or(true) : true;
    f.dirIndexAbove = a.Number("dirIndexAbove");
    f.level = static_cast<int>(a.Whole("DirLevel"));
    f.created = a.Date("CreateDate");
    f.updated = a.Date("UpdateDate");
    f.mostRecent = a.Date("DateMostRecent");
    f.dirIndex = a.Number("DirIndex");
    f.owner = a.Text("Owner");
    f.attributes = static_cast<int32_t>(a.Whole("Attributes"));
    f.attachments = a.Whole("CntFiles");
    f.messages = a.Whole("CntMsgs");
    f.sizeOnDisk = a.Number("SizeOnDisk");
    if (mWantRecords) ReadRecords(e, f.path);
    // The handler works on copies and calls nothing: the scan goes on meanwhile.
    mConn.AnswerEvent();
    ++mFolders;
    if (mHandler) mHandler(f, mPending);
    if (mReadError.empty() && !mPending.Error().empty()) mReadError = mPending.Error();
    mPending.Clear();
  }
  return Ok();
}

namespace {

// The form each property comes in as a row's cell (kRecordProperties' order).
constexpr automation::VT kRecordTypes[] = {automation::VT::Str,  automation::VT::Str,  automation::VT::Str,
                                           automation::VT::Str,  automation::VT::Str,  automation::VT::Date,
                                           automation::VT::Date, automation::VT::Date, automation::VT::Cy,
                                           automation::VT::I2};

}  // namespace

// The event's records straight from the text of its rows, with the values
// that reading them as records would give; false (nothing handed on) when the
// rows are of another shape than the plain one, which that reading then takes.
bool ScanRecords::ReadRowText(const Event::Rows& rows, int32_t first, int32_t last, const std::string& path) {
  if (rows.others) return false;
  // Which property each column holds (-1: none of ours); each must be there, in its form.
  std::vector<int> field(rows.columns.size(), -1);
  std::array<bool, 10> present{};
  for (size_t c = 0; c < rows.columns.size(); ++c)
    for (size_t k = 0; k < present.size(); ++k)
      if (!present[k] && strcasecmp(rows.columns[c].c_str(), kRecordProperties[k]) == 0) {
        if (rows.types[c] != kRecordTypes[k]) return false;
        field[c] = static_cast<int>(k);
        present[k] = true;
        break;
      }
  for (bool p : present)
    if (!p) return false;
  // The client's own idea of the class must know each property too, as a record read by its members would.
  const automation::ClassInfo* cls = mConn.Types().FindClass(rows.className);
  if (!cls) return false;
  for (const char* name : kRecordProperties)
    if (!cls->iface.Find(name)) return false;

  size_t n = 0;
  int32_t expected = first;
  auto row = [&](int64_t index) {
    // Slots in order from the first; a gap or a slot out of range is read the other way.
    if (index != expected || index > last) return false;
    ++expected;
    if (n == mRows.size()) mRows.emplace_back();
    ScanRecord& r = mRows[n];
    r.uid.clear(), r.owner.clear(), r.owner2.clear(), r.ext.clear(), r.filename.clear();
    r.modified = r.created = r.lastAccess = std::nullopt;
    r.size = 0;
    r.fileType = 0;
    return true;
  };
  auto cell = [&](size_t column, const RowCell& c) {
    if (column >= field.size() || field[column] < 0) return true;
    ScanRecord& r = mRows[n];
    const int k = field[column];
    if (k <= 4) {
      std::string* text[] = {&r.uid, &r.owner, &r.owner2, &r.ext, &r.filename};
      if (c.kind == RowCell::String) text[k]->assign(c.text);
      return c.kind == RowCell::String || c.kind == RowCell::Null;
    }
    if (c.kind == RowCell::Null) return true;
    if (k <= 7) {
      std::optional<automation::OleDate>* date[] = {&r.modified, &r.created, &r.lastAccess};
      double d = 0;
      auto p = std::from_chars(c.text.data(), c.text.data() + c.text.size(), d);
      if (c.kind != RowCell::Number || p.ec != std::errc() || p.ptr != c.text.data() + c.text.size()) return false;
      if (d != 0) *date[k - 5] = automation::OleDate{d};
      return true;
    }
    if (k == 8) {
      auto cy = c.kind == RowCell::String ? automation::Currency::Parse(c.text) : Result<automation::Currency>(Error{});
      if (!cy) return false;
      r.size = cy->ToDouble();
      return true;
    }
    int64_t i = 0;
    auto p = std::from_chars(c.text.data(), c.text.data() + c.text.size(), i);
    if (c.kind != RowCell::Number || p.ec != std::errc() || p.ptr != c.text.data() + c.text.size() ||
        i < INT16_MIN || i > INT16_MAX)
      return false;
    r.fileType = static_cast<int>(i);
    return true;
  };
  auto end = [&] { ++n; };
  if (!RowText(rows.text).Read(row, cell, end)) return false;
  for (size_t i = 0; i < n; ++i) {
    ScanRecord& r = mRows[i];
    r.folder = path;
    if (mOnRecord) mOnRecord(r);
    else mPending.Append(r);
  }
  return true;
}

// The records of the file list: the slots the server sent with the event
// when it did (no round trip), else every slot up to the first empty one.
void ScanRecords::ReadRecords(const Event& e, const std::string& path) {
  if (e.prefetch && e.rows && ReadRowText(*e.rows, e.prefetch->first, e.prefetch->last, path)) return;
  std::string member = e.prefetch ? e.prefetch->member : "Files";
  const int32_t first = e.prefetch ? e.prefetch->first : 1;
  const int32_t last = e.prefetch ? e.prefetch->last : INT32_MAX;
  // Members looked up by name once, not per record and property.
  const automation::MemberInfo* files = mFolder.Class().iface.Find(member);
  if (!files) return;
  std::vector<Variant> index(1);
  for (int32_t i = first; i <= last && i > 0; ++i) {
    index.assign(1, Variant(i));
    auto v = automation::Invoke(mFolder, *files, automation::InvokeKind::Get, index);
    if (!v || v->type() != automation::VT::Object || !v->AsObject()) break;
    auto& rec = static_cast<RemoteObject&>(*v->AsObject());
    if (&rec.Class() != mRecordClass) {
      mRecordClass = &rec.Class();
      for (size_t k = 0; k < mRecordMembers.size(); ++k) mRecordMembers[k] = rec.Class().iface.Find(kRecordProperties[k]);
    }
    const auto& m = mRecordMembers;
    ScanRecord& r = mRecord;
    r.folder = path;
    r.uid = Args::TextOf(Property(rec, m[0]));
    r.owner = Args::TextOf(Property(rec, m[1]));
    r.owner2 = Args::TextOf(Property(rec, m[2]));
    r.ext = Args::TextOf(Property(rec, m[3]));
    r.filename = Args::TextOf(Property(rec, m[4]));
    r.modified = Args::DateOf(Property(rec, m[5]));
    r.created = Args::DateOf(Property(rec, m[6]));
    r.lastAccess = Args::DateOf(Property(rec, m[7]));
    r.size = Property(rec, m[8]).ToR8().value_or(0.0);
    r.fileType = Property(rec, m[9]).ToI4().value_or(0);
    if (mOnRecord) mOnRecord(r);
    else mPending.Append(r);
  }
}

Result<void> ScanRecords::ReadBack() const {
  if (!mReadError.empty()) return MakeError(mReadError);
  return Ok();
}

Result<void> ScanRecords::Run(const ScanSource& s) {
  if (auto c = Connect(); !c) return c;
  if (!s.pstFile.empty()) {
    if (auto p = mFolder.Put("Abbreviated", Variant(s.abbreviated)); !p)
      return MakeError("the server went away: " + p.error().description);
    if (auto p = mFolder.Put("Logging", Variant(s.logging)); !p)
      return MakeError("the server went away: " + p.error().description);
    std::string display = s.displayPath.empty() ? DefaultPstDisplayPath(s.pstFile) : s.displayPath;
    // Runs inside the call; its events are served while the client waits.
    auto r = mFolder.Call("ScanPST", {Variant(s.pstFile), Variant(display), Variant(0), Variant(s.level)});
    if (!r) return MakeError("the PST scan failed: " + r.error().description);
    return ReadBack();
  }
  auto started = mFolder.Call("ScanBackground", {Variant(s.account), Variant(s.server), Variant(s.abbreviated),
                                                 Variant(s.logging), Variant(s.scope), Variant(0)});
  if (!started) return MakeError("cannot start the scan: " + started.error().description);
  // State changes raise no event: it is looked at between short waits.
  for (;;) {
    auto state = mFolder.Get("State");
    if (!state) return MakeError("the server went away: " + state.error().description);
    if (state->ToI4().value_or(0) == 0) return ReadBack();
    if (auto p = mConn.Pump(std::chrono::milliseconds(50)); !p)
      return MakeError("the server went away: " + p.error().description);
    if (mTick) mTick();
  }
}

}  // namespace vnex::client
