// Messages changed in place (attachments deleted, text set, references to
// files added), on builder files and on copies of real Outlook files: our
// reader, pffexport and readpst read the result as expected; a transaction
// stopped at any step leaves the message fully old or fully new; damaged,
// read-only, locked and changed files fail and keep their bytes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "mapi/pst/disk/disk.h"
#include "mapi/pst/ndb/crc.h"
#include "mapi/pst/ndb/subnodes.h"
#include "mapi/pst/update/message_update.h"
#include "tests/mapi/pst/pst_check_support.h"
#include "tests/mapi/pst/pst_test_support.h"
#include "tests/needs.h"

namespace vnex::pst::testing {
namespace {

namespace fs = std::filesystem;


enum class Kind { Value, Embedded, Reference };

struct WantAttachment {
  std::string name;
  Kind kind = Kind::Value;
  std::string path;  // of a reference
  bool operator==(const WantAttachment&) const = default;
};

struct WantMessage {
  std::string body;
  std::vector<WantAttachment> attachments;
  bool operator==(const WantMessage&) const = default;
};

using Model = std::map<Nid, WantMessage>;

std::string Describe(const WantMessage& m) {
  std::string s = "body of " + std::to_string(m.body.size()) + " bytes [" + m.body.substr(0, 40) + "], attachments:";
  for (const auto& a : m.attachments) s += " " + a.name + "/" + std::to_string(static_cast<int>(a.kind));
  return s;
}

// Inbox with n messages: message i has a body of i * 500 characters (past one
// heap item from i = 4), attachments by i % 4 (none; one small; a small one
// and one of three blocks; a small one and a message holding one).
struct Built {
  std::string path;
  Model model;
  std::vector<Nid> order;
};

Built BuildFile(const std::string& dir, uint8_t crypt, int n) {
  Built out;
  out.path = dir + "/update-" + std::to_string(crypt) + "-" + std::to_string(n) + ".pst";
  auto b = PstBuilder::Create(out.path, BuildOptions{"Update", crypt});
  EXPECT_TRUE(b.ok());
  Nid inbox = *(*b)->AddFolder((*b)->ipmSubtree(), "Inbox");
  for (int i = 0; i < n; ++i) {
    BuildMessage m;
    m.subject = "Message " + std::to_string(i);
    m.body = "Body " + std::to_string(i) + " " + std::string(static_cast<size_t>(i) * 500, 'x');
    m.creationTime = m.modificationTime = Filetime(static_cast<uint32_t>(i));
    WantMessage w{m.body, {}};
    if (i % 4 >= 1) {
      m.attachments.push_back({"small-" + std::to_string(i) + ".txt", "small data", "text/plain"});
      w.attachments.push_back({"small-" + std::to_string(i) + ".txt", Kind::Value, ""});
    }
    if (i % 4 == 2) {
      m.attachments.push_back({"large.bin", std::string(20000, static_cast<char>('a' + i % 26)), ""});
      w.attachments.push_back({"large.bin", Kind::Value, ""});
    }
    if (i % 4 == 3) {
      auto inner = std::make_shared<BuildMessage>();
      inner->subject = "Inner " + std::to_string(i);
      inner->body = "inner body";
      inner->attachments.push_back({"inner.txt", "inner data", ""});
      m.attachments.push_back({"Inner.msg", "", "", inner});
      w.attachments.push_back({"Inner.msg", Kind::Embedded, ""});
    }
    auto nid = (*b)->AddMessage(inbox, m);
    EXPECT_TRUE(nid.ok());
    out.model[*nid] = w;
    out.order.push_back(*nid);
  }
  EXPECT_TRUE((*b)->Finish().ok());
  return out;
}

std::string Hash(const std::string& path) {
  std::string bytes = ReadFileBytes(path);
  return std::to_string(bytes.size()) + ":" + std::to_string(ComputeCrc(bytes.data(), bytes.size()));
}

void Copy(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
}

// The message as our reader sees it; errors go to `why`.
std::optional<WantMessage> ReadMessage(PstFile& file, Nid nid, std::string& why) {
  auto m = file.OpenMessage(nid);
  if (!m) {
    why = m.error().description;
    return std::nullopt;
  }
  WantMessage w;
  auto body = m->Get(tags::PR_BODY);
  if (!body) {
    why = body.error().description;
    return std::nullopt;
  }
  if (*body) w.body = (*body)->bytes;
  std::vector<AttachmentRow> rows;
  if (auto r = m->ForEachAttachment([&](const AttachmentRow& a) { rows.push_back(a); return true; }); !r) {
    why = r.error().description;
    return std::nullopt;
  }
  for (const auto& row : rows) {
    auto a = m->OpenAttachment(row.nid);
    if (!a) {
      why = a.error().description;
      return std::nullopt;
    }
    WantAttachment wa{*a->FileName(), Kind::Value, ""};
    if (row.method == 5) wa.kind = Kind::Embedded;
    if (row.method == 4) {
      wa.kind = Kind::Reference;
      auto p = a->Get(tags::PR_ATTACH_LONG_PATHNAME);
      auto q = a->Get(tags::PR_ATTACH_PATHNAME);
      auto pos = a->Get(tags::PR_RENDERING_POSITION);
      auto key = a->Get(tags::PR_RECORD_KEY);
      if (p && *p) wa.path = (*p)->bytes;
      if (!q || !*q || (*q)->bytes != wa.path || !pos || !*pos || static_cast<uint32_t>((*pos)->integer) != 0xFFFFFFFF ||
          !key || !*key || (*key)->bytes.size() != 16) {
        why = "reference " + wa.name + " lacks a property";
        return std::nullopt;
      }
    }
    w.attachments.push_back(wa);
  }
  return w;
}

// Whether the message's own properties and its folder's row agree on the
// attachment flag, the size and the modification time.
void ExpectRowMatches(PstFile& file, Nid nid, bool hasAttachments) {
  auto node = file.ndb().GetNode(nid);
  ASSERT_TRUE(node.ok()) << node.error().description;
  std::optional<MessageRow> row;
  ASSERT_TRUE(file.ForEachMessage(node->nidParent, [&](const MessageRow& r) {
    if (r.nid == nid) row = r;
    return true;
  }).ok());
  ASSERT_TRUE(row.has_value());
  auto m = file.OpenMessage(nid);
  ASSERT_TRUE(m.ok());
  auto flags = m->Get(tags::PR_MESSAGE_FLAGS);
  auto size = m->Get(tags::PR_MESSAGE_SIZE);
  auto modified = m->Get(tags::PR_LAST_MODIFICATION_TIME);
  auto has = m->Get(tags::PR_HASATTACH);
  ASSERT_TRUE(flags.ok() && *flags && size.ok() && *size && modified.ok() && *modified && has.ok());
  EXPECT_EQ(((*flags)->integer & tags::MSGFLAG_HASATTACH) != 0, hasAttachments);
  EXPECT_EQ(row->hasAttachments(), hasAttachments);
  if (*has) {
    EXPECT_EQ((*has)->integer != 0, hasAttachments);
  }
  EXPECT_EQ(row->flags, static_cast<uint32_t>((*flags)->integer));
  EXPECT_EQ(row->size, static_cast<uint32_t>((*size)->integer));
  if (row->modificationTime) {
    EXPECT_EQ(*row->modificationTime, static_cast<uint64_t>((*modified)->integer));
  }
}

// Our reader, pffexport and readpst against the model (messages not in the
// model are left alone, but counted). The peers' counts of items are those
// they gave for the file before (readpst reads no file of the cyclic
// encoding, pffexport skips some kinds of item); -1: messages.
struct PeerCounts {
  int readpst = -1;
  int pffexport = -1;
};
PeerCounts CountPeers(const std::string& path) {
  PeerCounts p;
  if (!ToolAvailable("pffexport") || !ToolAvailable("readpst")) return p;
  bool opened = false;
  p.pffexport = static_cast<int>(RunPffexportItems(path, opened).size());
  p.readpst = ReadpstMessageCount(path);
  return p;
}

// leaksAllowed: after a stopped transaction, space it took may stay marked used.
void ExpectStore(const std::string& path, const Model& model, size_t messages, PeerCounts peers = {},
                 bool leaksAllowed = false) {
  ExpectChecksClean(path, leaksAllowed);
  auto file = PstFile::Open(path);
  ASSERT_TRUE(file.ok()) << file.error().description;
  StoreView v = Walk(**file);
  ASSERT_TRUE(v.errors.empty()) << v.errors.front();
  EXPECT_EQ(v.messages.size(), messages);
  for (const auto& [nid, want] : model) {
    std::string why;
    auto got = ReadMessage(**file, nid, why);
    ASSERT_TRUE(got.has_value()) << why;
    EXPECT_EQ(*got, want) << "message " << nid << ": " << Describe(*got) << " / want " << Describe(want);
    ExpectRowMatches(**file, nid, !want.attachments.empty());
  }
  if (!ToolAvailable("pffexport") || !ToolAvailable("readpst")) return;
  bool opened = false;
  std::string output;
  auto items = RunPffexportItems(path, opened, &output);
  ASSERT_TRUE(opened) << output;
  EXPECT_EQ(items.size(), peers.pffexport < 0 ? messages : static_cast<size_t>(peers.pffexport));
  for (const auto& [nid, want] : model) {
    ASSERT_TRUE(items.count(nid)) << "pffexport did not export message " << nid;
    const ExportedItem& e = items.at(nid);
    std::multiset<std::string> saved;
    int references = 0;
    for (const auto& a : want.attachments) {
      if (a.kind == Kind::Value) saved.insert(a.name);
      // pffexport lists a reference but cannot save one: libpff knows no method 4.
      if (a.kind == Kind::Reference) ++references;
    }
    EXPECT_EQ(e.attachments, saved) << "message " << nid;
    EXPECT_EQ(e.unexported, references) << "message " << nid;
    EXPECT_EQ(e.body, want.body) << "message " << nid;
  }
  EXPECT_EQ(ReadpstMessageCount(path), peers.readpst < 0 ? static_cast<int>(messages) : peers.readpst);
}

// Whether the allocation maps mark used every page of both B-trees and every
// block the block B-tree lists (a crash may leak space, never this), and,
// when exact, whether the header's count of free bytes is what they mark free.
// ANSI maps have 4 bytes of padding before their bits.
void ExpectMapsCover(const std::string& path, bool exact) {
  auto file = PstFile::Open(path);
  ASSERT_TRUE(file.ok());
  Ndb& ndb = file.value()->ndb();
  if (ndb.header().amapValid == 0) return;
  const bool ansi = !ndb.unicode();
  std::vector<std::pair<uint64_t, uint64_t>> used;
  std::function<void(bool, Bid, uint64_t, int)> walk = [&](bool nbt, Bid bid, uint64_t ib, int parent) {
    auto p = ndb.ReadBtPage(nbt, bid, ib, parent);
    ASSERT_TRUE(p.ok()) << p.error().description;
    used.emplace_back(ib, 512);
    for (const auto& e : p->entries) {
      if (p->level > 0) {
        if (ansi) {
          auto c = disk::Load<disk::BtEntryAnsi>(e.data());
          walk(nbt, c.bid, c.ib, p->level);
        } else {
          auto c = disk::Load<disk::BtEntryUnicode>(e.data());
          walk(nbt, c.bid, c.ib, p->level);
        }
      } else if (!nbt) {
        if (ansi) {
          auto b = disk::Load<disk::BbtEntryAnsi>(e.data());
          used.emplace_back(b.ib, (uint64_t{b.cb} + 12 + 63) / 64 * 64);
        } else {
          auto b = disk::Load<disk::BbtEntryUnicode>(e.data());
          used.emplace_back(b.ib, (uint64_t{b.cb} + 16 + 63) / 64 * 64);
        }
      }
    }
  };
  walk(true, ndb.header().nbtBid, ndb.header().nbtIb, -1);
  walk(false, ndb.header().bbtBid, ndb.header().bbtIb, -1);
  std::string bytes = ReadFileBytes(path);
  auto bit = [&](uint64_t u) {
    uint64_t at = disk::kFirstAMap + u / (496 * 8) * disk::kAMapCoverage + (ansi ? 4 : 0) + (u % (496 * 8)) / 8;
    return (static_cast<uint8_t>(bytes[at]) >> (7 - u % 8)) & 1;
  };
  int unmarked = 0;
  for (auto [ib, n] : used)
    for (uint64_t u = (ib - disk::kFirstAMap) / 64; u < (ib + n - disk::kFirstAMap) / 64; ++u) unmarked += bit(u) == 0;
  EXPECT_EQ(unmarked, 0) << "units in use that the maps give as free";
  if (!exact) return;
  uint64_t units = (ndb.header().fileEof - disk::kFirstAMap) / 64, free = 0;
  for (uint64_t u = 0; u < units; ++u) free += bit(u) == 0;
  EXPECT_EQ(free * 64, ansi ? uint64_t{disk::Load<disk::HeaderAnsi>(bytes.data()).root.cbAMapFree}
                            : disk::Load<disk::HeaderUnicode>(bytes.data()).root.cbAMapFree);
}

Nid AttachmentAt(PstFile& file, Nid nid, size_t i) {
  auto m = file.OpenMessage(nid);
  if (!m) return 0;
  std::vector<AttachmentRow> rows;
  if (!m->ForEachAttachment([&](const AttachmentRow& a) { rows.push_back(a); return true; })) return 0;
  return i < rows.size() ? rows[i].nid : 0;
}

WantAttachment Ref(const std::string& path) {
  return {path.substr(path.find_last_of('/') + 1), Kind::Reference, path};
}

struct UpdateCase {
  uint8_t crypt;
  int messages;  // 12: the contents table rows in the heap; 300: in a sub-node
  bool invalidMaps = false;  // the header says the allocation maps are not to be trusted
};

// Clears fAMapValid, as a file whose maps Outlook is to rebuild has it.
void InvalidateMaps(const std::string& path) {
  std::string bytes = ReadFileBytes(path);
  auto h = disk::Load<disk::HeaderUnicode>(bytes.data());
  h.root.fAMapValid = 0;
  auto* raw = reinterpret_cast<uint8_t*>(&h);
  h.dwCRCPartial = ComputeCrc(raw + disk::kHeaderCrcStart, disk::kHeaderCrcPartialBytes);
  h.dwCRCFull = ComputeCrc(raw + disk::kHeaderCrcStart, disk::kHeaderCrcFullBytes);
  std::memcpy(bytes.data(), &h, sizeof h);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class UpdateTest : public ::testing::TestWithParam<UpdateCase> {
 protected:
  Built Build(const std::string& dir) {
    Built b = BuildFile(dir, GetParam().crypt, GetParam().messages);
    if (GetParam().invalidMaps) InvalidateMaps(b.path);
    return b;
  }
};

TEST_P(UpdateTest, SequencesOfChangesReadAlikeEverywhere) {
  TempDir dir;
  Built b = Build(dir.path());
  Model& model = b.model;
  const auto& o = b.order;
  auto file = PstFile::Open(b.path);
  ASSERT_TRUE(file.ok());
  auto run = [&](Nid nid, const MessageChanges& c) {
    auto r = UpdateMessage(**file, nid, c);
    ASSERT_TRUE(r.ok()) << r.error().description;
  };
  // Message 2: its large attachment goes (a data tree of three blocks).
  run(o[2], {{AttachmentAt(**file, o[2], 1)}, std::nullopt, {}});
  model[o[2]].attachments.erase(model[o[2]].attachments.begin() + 1);
  // Message 3: the embedded message goes, the text changes, a reference comes.
  run(o[3], {{AttachmentAt(**file, o[3], 1)}, std::string("short new text"), {"/srv/archive/Inner.msg"}});
  model[o[3]] = {"short new text", {model[o[3]].attachments[0], Ref("/srv/archive/Inner.msg")}};
  // Message 0 had no attachments: its table is made; a long text (a sub-node).
  std::string longText(5000, 'L');
  run(o[0], {{}, longText, {"/srv/a b/first file.pdf", "/srv/second.doc"}});
  model[o[0]] = {longText, {Ref("/srv/a b/first file.pdf"), Ref("/srv/second.doc")}};
  // Message 6 (a long text in a sub-node) gets a short one; both attachments go: no table, no flag.
  run(o[6], {{AttachmentAt(**file, o[6], 0), AttachmentAt(**file, o[6], 1)}, std::string("t\xC3\xA9xt"), {}});
  model[o[6]] = {"t\xC3\xA9xt", {}};
  // Message 0 again: a reference it was given goes; unicode text.
  run(o[0], {{AttachmentAt(**file, o[0], 0)}, std::string("\xE2\x82\xAC 1"), {}});
  model[o[0]] = {"\xE2\x82\xAC 1", {Ref("/srv/second.doc")}};
  ExpectMapsCover(b.path, !GetParam().invalidMaps);
  // The reading side follows without being opened again.
  std::string why;
  auto seen = ReadMessage(**file, o[0], why);
  ASSERT_TRUE(seen.has_value()) << why;
  EXPECT_EQ(*seen, model[o[0]]);
  ExpectStore(b.path, model, o.size());
}

TEST_P(UpdateTest, TheSizeCountsWhatLeftAndWhatCame) {
  TempDir dir;
  Built b = Build(dir.path());
  auto file = PstFile::Open(b.path);
  ASSERT_TRUE(file.ok());
  Nid nid = b.order[2];
  auto sizeOf = [&]() {
    auto m = (*file)->OpenMessage(nid);
    return static_cast<int64_t>((*m->Get(tags::PR_MESSAGE_SIZE))->integer);
  };
  int64_t before = sizeOf();
  auto m = (*file)->OpenMessage(nid);
  std::vector<AttachmentRow> rows;
  ASSERT_TRUE(m->ForEachAttachment([&](const AttachmentRow& a) { rows.push_back(a); return true; }).ok());
  int64_t oldBody = static_cast<int64_t>(b.model[nid].body.size()) * 2;  // ASCII, stored as UTF-16
  auto r = UpdateMessage(**file, nid, {{rows[1].nid}, std::string("abc"), {"/x/y.txt"}});
  ASSERT_TRUE(r.ok()) << r.error().description;
  m = (*file)->OpenMessage(nid);
  auto added = m->OpenAttachment(r->added.at(0));
  ASSERT_TRUE(added.ok());
  int64_t addedSize = (*added->Get(tags::PR_ATTACH_SIZE))->integer;
  EXPECT_GT(addedSize, 0);
  EXPECT_EQ(sizeOf(), before - static_cast<int64_t>(*rows[1].size) - oldBody + 6 + addedSize);
}

TEST_P(UpdateTest, NoChangeWritesNothingAndAnActionGrowsTheFileLittle) {
  TempDir dir;
  Built b = Build(dir.path());
  std::string hash = Hash(b.path);
  auto file = PstFile::Open(b.path);
  ASSERT_TRUE(file.ok());
  auto none = UpdateMessage(**file, b.order[1], {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->stats.steps, 0);
  EXPECT_EQ(Hash(b.path), hash);
  uint64_t size = fs::file_size(b.path);
  auto r = UpdateMessage(**file, b.order[1], {{AttachmentAt(**file, b.order[1], 0)}, std::string("x"), {"/a/b"}});
  ASSERT_TRUE(r.ok()) << r.error().description;
  if (GetParam().invalidMaps) {
    // Maps not to be trusted give no free space: the file grows by what was written.
    EXPECT_GT(fs::file_size(b.path), size);
    EXPECT_LE(fs::file_size(b.path) - size, r->stats.bytesWritten);
    EXPECT_EQ(ReadFileBytes(b.path)[180 + 68], 0) << "the maps became valid";
  } else {
    // Free space of the last allocation map is used first.
    EXPECT_EQ(fs::file_size(b.path), size);
  }
  EXPECT_LT(r->stats.bytesWritten, 64u * 1024);
}

INSTANTIATE_TEST_SUITE_P(Files, UpdateTest,
                         ::testing::Values(UpdateCase{0, 12}, UpdateCase{1, 12}, UpdateCase{2, 12}, UpdateCase{1, 300},
                                           UpdateCase{1, 12, true}),
                         [](const auto& info) {
                           return "crypt" + std::to_string(info.param.crypt) + "_" + std::to_string(info.param.messages) +
                                  (info.param.invalidMaps ? "_invalid_maps" : "");
                         });

TEST(UpdateGrowthTest, AFullFileGrowsByAnIntervalWithItsMapPages) {
  // References added one by one fill the last allocation map; the file then
  // grows by one interval, whose map pages read as pages.
  TempDir dir;
  Built b = BuildFile(dir.path(), 1, 8);
  auto file = PstFile::Open(b.path);
  ASSERT_TRUE(file.ok());
  uint64_t start = fs::file_size(b.path);
  int grown = 0;
  WantMessage& want = b.model[b.order[4]];
  for (int i = 0; i < 2000 && grown == 0; ++i) {
    std::string path = "/srv/archive/" + std::to_string(i) + "-" + std::string(200, 'p') + ".bin";
    auto r = UpdateMessage(**file, b.order[4], {{}, std::nullopt, {path}});
    ASSERT_TRUE(r.ok()) << r.error().description;
    want.attachments.push_back(Ref(path));
    if (r->stats.newEof > r->stats.oldEof) {
      ++grown;
      EXPECT_EQ(r->stats.newEof - r->stats.oldEof, disk::kAMapCoverage);
    }
  }
  ASSERT_EQ(grown, 1);
  EXPECT_EQ(fs::file_size(b.path), start + disk::kAMapCoverage);
  // The next transaction reads the new map page (its checksum is checked) and allocates from it.
  auto next = UpdateMessage(**file, b.order[4], {{}, std::string(6000, 'n'), {}});
  ASSERT_TRUE(next.ok()) << next.error().description;
  want.body = std::string(6000, 'n');
  EXPECT_EQ(fs::file_size(b.path), start + disk::kAMapCoverage);
  ExpectMapsCover(b.path, true);
  ExpectStore(b.path, b.model, b.order.size());
}

TEST(UpdateIdTest, ANewAttachmentNeverTakesTheIdOfADeletedOne) {
  TempDir dir;
  Built b = BuildFile(dir.path(), 1, 12);
  auto file = PstFile::Open(b.path);
  ASSERT_TRUE(file.ok());
  Nid nid = b.order[2];
  Nid last = AttachmentAt(**file, nid, 1);  // the highest id of the message
  ASSERT_TRUE(UpdateMessage(**file, nid, {{last}, std::nullopt, {}}).ok());
  auto r = UpdateMessage(**file, nid, {{}, std::nullopt, {"/a/1", "/a/2"}});
  ASSERT_TRUE(r.ok()) << r.error().description;
  std::set<Nid> ids = {AttachmentAt(**file, nid, 0), last};
  for (Nid added : r->added) EXPECT_TRUE(ids.insert(added).second) << added;
  // Nor in another file opened anew.
  auto again = PstFile::Open(b.path);
  auto more = UpdateMessage(**again, nid, {{r->added[1]}, std::nullopt, {"/a/3"}});
  ASSERT_TRUE(more.ok()) << more.error().description;
  EXPECT_TRUE(ids.insert(more->added[0]).second) << more->added[0];
}

TEST(UpdateSequenceTest, ManyRandomTransactionsKeepEveryMessageAsModelled) {
  // Deletes, texts (short and long) and references at random on a small
  // file; our reader checks each step, the peers the end.
  TempDir dir;
  Built b = BuildFile(dir.path(), 2, 12);
  auto file = PstFile::Open(b.path);
  ASSERT_TRUE(file.ok());
  std::mt19937 rng(7);
  for (int step = 0; step < 120; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    Nid nid = b.order[rng() % b.order.size()];
    WantMessage& want = b.model[nid];
    MessageChanges c;
    size_t deletes = want.attachments.empty() ? 0 : rng() % (want.attachments.size() + 1);
    // The first `deletes` rows go.
    for (size_t i = 0; i < deletes; ++i) c.deleteAttachments.push_back(AttachmentAt(**file, nid, i));
    want.attachments.erase(want.attachments.begin(), want.attachments.begin() + static_cast<long>(deletes));
    if (rng() % 2) {
      c.body = std::string(rng() % 3 == 0 ? 4000 + rng() % 9000 : rng() % 200, static_cast<char>('a' + step % 26));
      want.body = *c.body;
    }
    for (size_t i = rng() % 3; i > 0; --i) {
      std::string path = "/srv/s" + std::to_string(step) + "/f" + std::to_string(i) + ".bin";
      c.addReferences.push_back(path);
      want.attachments.push_back(Ref(path));
    }
    auto r = UpdateMessage(**file, nid, c);
    ASSERT_TRUE(r.ok()) << r.error().description;
    std::string why;
    auto got = ReadMessage(**file, nid, why);
    ASSERT_TRUE(got.has_value()) << why;
    ASSERT_EQ(*got, want) << Describe(*got) << " / want " << Describe(want);
  }
  ExpectMapsCover(b.path, true);
  ExpectStore(b.path, b.model, b.order.size());
}

TEST(UpdateAnsiTextTest, EveryByteOfAnAnsiTextIsWrittenBackAsItself) {
  // A text read from an ANSI file and written back unchanged keeps its bytes,
  // whatever code page it was written in; what Windows-1252 lacks becomes '?'.
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(all)), all);
  EXPECT_EQ(Utf8ToAnsi("Z\xC3\xBCrich \xE2\x82\xAC \xE6\x9D\xB1 \xF0\x9F\x98\x80."), "Z\xFCrich \x80 ? ?.");
}

TEST(UpdateRowIndexTest, TheRowIndexFindsEveryRowOfALargeTable) {
  // 600 rows: the row index has two levels. A change finds its row through it.
  TempDir dir;
  Built b = BuildFile(dir.path(), 1, 600);
  auto file = PstFile::Open(b.path);
  ASSERT_TRUE(file.ok());
  auto node = file.value()->ndb().GetNode(b.order[0]);
  auto table = file.value()->OpenContentsTable(node->nidParent);
  ASSERT_TRUE(table.ok());
  for (uint64_t i = 0; i < table->rowCount(); ++i) {
    auto row = table->ReadRow(i);
    auto found = table->FindRow(row->id);
    ASSERT_TRUE(found.ok() && found->has_value()) << i;
    EXPECT_EQ(**found, i);
  }
  auto none = table->FindRow(0x7FFFFFE4);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  Nid last = b.order.back();
  ASSERT_TRUE(UpdateMessage(**file, last, {{}, std::string("found"), {}}).ok());
  ExpectRowMatches(**file, last, true);
  auto rows = file.value()->OpenContentsTable(node->nidParent);
  auto row = MessageRowAt(*rows, rows->rowCount() - 1);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->nid, last);
  EXPECT_NE(row->modificationTime, std::optional<uint64_t>(Filetime(599)));
}

// ---- stopped transactions ----

struct CrashCase {
  const char* name;
  const char* sample;  // null: a builder file
};

class UpdateCrashTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(UpdateCrashTest, AStopAtAnyStepLeavesTheOldOrTheNewMessage) {
  TempDir dir;
  std::string original = dir.path() + "/original.pst";
  Nid nid = 0;
  size_t messages = 0;
  if (GetParam().sample) {
    std::string src = std::string(VNEX_PST_SAMPLES) + "/" + GetParam().sample;
    VNEX_NEED(fs::exists(src), "the sample folder is absent");
    Copy(src, original);
  } else {
    Built b = BuildFile(dir.path(), 2, 40);
    Copy(b.path, original);
  }
  WantMessage before;
  PeerCounts peers = CountPeers(original);
  {
    auto f = PstFile::Open(original);
    ASSERT_TRUE(f.ok());
    StoreView v = Walk(**f);
    messages = v.messages.size();
    for (const auto& m : v.messages)
      if (m.attachments > 0 && nid == 0) nid = m.nid;
    if (nid == 0 && !v.messages.empty()) {
      // A file without attachments gets one first.
      nid = v.messages[0].nid;
      ASSERT_TRUE(UpdateMessage(**f, nid, {{}, std::nullopt, {"/srv/first.bin"}}).ok());
    }
    ASSERT_NE(nid, 0u);
    std::string why;
    auto w = ReadMessage(**f, nid, why);
    ASSERT_TRUE(w.has_value()) << why;
    before = *w;
  }
  MessageChanges changes{{}, std::string("the new text"), {"/srv/archive/saved.bin"}};
  WantMessage after{"the new text", before.attachments};
  after.attachments.erase(after.attachments.begin());
  after.attachments.push_back(Ref("/srv/archive/saved.bin"));
  auto prepare = [&](const std::string& path) {
    Copy(original, path);
    auto f = PstFile::Open(path);
    changes.deleteAttachments = {AttachmentAt(**f, nid, 0)};
    return f;
  };
  // The steps of the whole transaction, from a run not stopped.
  int steps = 0;
  {
    auto f = prepare(dir.path() + "/probe.pst");
    auto r = UpdateMessage(**f, nid, changes);
    ASSERT_TRUE(r.ok()) << r.error().description;
    steps = r->stats.steps;
  }
  ASSERT_GE(steps, 4);
  bool sawNew = false;
  for (int k = 1; k <= steps; ++k) {
    SCOPED_TRACE("stopped after step " + std::to_string(k) + " of " + std::to_string(steps));
    std::string work = dir.path() + "/work.pst";
    ASSERT_TRUE(prepare(work).ok());
    pid_t pid = ::fork();
    if (pid == 0) {
      SetCrashAfterStepForTesting(k);
      auto f = PstFile::Open(work);
      if (f) (void)UpdateMessage(**f, nid, changes);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), kCrashExitCode);
    auto f = PstFile::Open(work);
    ASSERT_TRUE(f.ok()) << f.error().description;
    StoreView v = Walk(**f);
    ASSERT_TRUE(v.errors.empty()) << v.errors.front();
    EXPECT_EQ(v.messages.size(), messages);
    std::string why;
    auto got = ReadMessage(**f, nid, why);
    ASSERT_TRUE(got.has_value()) << why;
    bool isNew = *got == after;
    EXPECT_TRUE(isNew || *got == before) << Describe(*got);
    ExpectMapsCover(work, false);
    ExpectChecksClean(work, true);
    EXPECT_TRUE(isNew || !sawNew) << "the old state came back";
    sawNew = sawNew || isNew;
    if (ToolAvailable("pffexport")) {
      bool opened = false;
      std::string output;
      auto items = RunPffexportItems(work, opened, &output);
      EXPECT_TRUE(opened) << output;
      ASSERT_TRUE(items.count(nid));
      EXPECT_EQ(items[nid].body == "the new text", isNew);
    }
    // The next transaction takes over whatever the stopped one left behind.
    auto again = UpdateMessage(**f, nid, {{}, std::string("again"), {}});
    ASSERT_TRUE(again.ok()) << again.error().description;
    WantMessage then = isNew ? after : before;
    then.body = "again";
    ExpectStore(work, Model{{nid, then}}, messages, peers, true);
  }
  EXPECT_TRUE(sawNew);
}

INSTANTIATE_TEST_SUITE_P(Files, UpdateCrashTest,
                         ::testing::Values(CrashCase{"builder", nullptr},
                                           CrashCase{"quickquick", "simiden__pst2john__2003_high-encryption_quickquick.pst"},
                                           CrashCase{"ansi", "simiden__pst2john__97_outlook_pass12345.pst"},
                                           CrashCase{"ansi_outlook2010", "emk__pstsdk__sample2.pst"}),
                         [](const auto& info) { return std::string(info.param.name); });


// ---- real files ----

class UpdateSampleTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UpdateSampleTest, ChangesReadAlikeEverywhere) {
  std::string src = std::string(VNEX_PST_SAMPLES) + "/" + GetParam();
  VNEX_NEED(fs::exists(src), "the sample folder is absent");
  TempDir dir;
  std::string path = dir.path() + "/copy.pst";
  Copy(src, path);
  PeerCounts peers = CountPeers(path);
  auto file = PstFile::Open(path);
  ASSERT_TRUE(file.ok()) << file.error().description;
  StoreView v = Walk(**file);
  ASSERT_TRUE(v.errors.empty());
  Nid with = 0, without = 0;
  for (const auto& m : v.messages) {
    if (m.attachments > 0 && !with) with = m.nid;
    if (m.attachments == 0 && !without) without = m.nid;
  }
  ASSERT_TRUE(with || without);
  Model model;
  std::string why;
  if (with) {
    model[with] = *ReadMessage(**file, with, why);
    // The first attachment is replaced by a reference to where it was saved.
    std::string saved = "/srv/archive/" + model[with].attachments[0].name;
    auto r = UpdateMessage(**file, with, {{AttachmentAt(**file, with, 0)}, std::nullopt, {saved}});
    ASSERT_TRUE(r.ok()) << r.error().description;
    model[with].attachments.erase(model[with].attachments.begin());
    model[with].attachments.push_back(Ref(saved));
    r = UpdateMessage(**file, with, {{}, model[with].body + " [archived]", {}});
    ASSERT_TRUE(r.ok()) << r.error().description;
    model[with].body += " [archived]";
  }
  if (without) {
    // A message without attachments gets its first (the table is made),
    // then that one is replaced.
    auto r = UpdateMessage(**file, without, {{}, std::string("a new text"), {"/srv/x.txt"}});
    ASSERT_TRUE(r.ok()) << r.error().description;
    r = UpdateMessage(**file, without, {{r->added.at(0)}, std::nullopt, {"/srv/y.txt"}});
    ASSERT_TRUE(r.ok()) << r.error().description;
    model[without] = {"a new text", {Ref("/srv/y.txt")}};
  }
  ExpectMapsCover(path, false);
  ExpectStore(path, model, v.messages.size(), peers);
}

INSTANTIATE_TEST_SUITE_P(Samples, UpdateSampleTest,
                         ::testing::Values("emk__pstsdk__sample1.pst",
                                           "simiden__pst2john__2003_high-encryption_quickquick.pst",
                                           "hughbe__PstReader__backup_with_rules.pst",
                                           "simiden__pst2john__97_outlook_pass12345.pst",
                                           "emk__pstsdk__sample2.pst"));

// ---- the checks before the header ----

struct VerifyCase {
  const char* name;
  const char* sample;  // null: a builder file
};

class UpdateVerifyTest : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(UpdateVerifyTest, AStateThatFailsItsChecksIsAbandonedAndTheFileKeepsItsBytes) {
  // A commit that goes wrong as a faulty writer would (a page or block
  // changed after it was sealed; space left unmarked, given twice, or put on
  // a map page) must see it before the header, put back every byte and fail
  // with the reason; the next change then succeeds.
  TempDir dir;
  std::string path = dir.path() + "/verify.pst";
  if (GetParam().sample) {
    std::string src = std::string(VNEX_PST_SAMPLES) + "/" + GetParam().sample;
    VNEX_NEED(fs::exists(src), "the sample folder is absent");
    Copy(src, path);
  } else {
    Copy(BuildFile(dir.path(), 1, 12).path, path);
  }
  Nid nid = 0;
  {
    auto f = PstFile::Open(path);
    ASSERT_TRUE(f.ok()) << f.error().description;
    for (const auto& m : Walk(**f).messages)
      if (m.attachments > 0 && nid == 0) nid = m.nid;
  }
  ASSERT_NE(nid, 0u);
  const std::string hash = Hash(path);
  struct Fault {
    TestFault fault;
    std::vector<int> at;
    const char* reason;  // one of these, "|" between them, in the error
  };
  const Fault faults[] = {
      {TestFault::kDamageWrite, {1, 2, 3, 5, 8, 13, 21, 34}, "fails its checksum|map page at"},
      // Space left unmarked is soon given again: then the overlap shows first.
      {TestFault::kUnmarked, {1, 2, 4, 9}, "is not marked used in the allocation map|overlaps"},
      // A block given a smaller one's place may also reach into space not its own.
      {TestFault::kOverlap, {2, 3, 6}, "overlaps|lies in space the change frees|is not marked used"},
      {TestFault::kOnMapPage, {1, 5}, "overlaps an allocation map page"},
  };
  for (const auto& fault : faults) {
    for (int nth : fault.at) {
      SCOPED_TRACE("fault " + std::to_string(static_cast<int>(fault.fault)) + " at " + std::to_string(nth));
      auto f = PstFile::Open(path);
      ASSERT_TRUE(f.ok());
      SetFaultForTesting(fault.fault, nth);
      auto r = UpdateMessage(**f, nid, {{AttachmentAt(**f, nid, 0)}, std::string("new text"), {"/srv/r.bin"}});
      SetFaultForTesting(TestFault::kNone, 0);
      ASSERT_FALSE(r.ok());
      const std::string& e = r.error().description;
      EXPECT_EQ(e.rfind("PST: the change to " + path + " was abandoned", 0), 0u) << e;
      bool named = false;
      std::string reasons = fault.reason;
      for (size_t at = 0; at != std::string::npos;) {
        size_t bar = reasons.find('|', at);
        named = named || e.find(reasons.substr(at, bar == std::string::npos ? bar : bar - at)) != std::string::npos;
        at = bar == std::string::npos ? bar : bar + 1;
      }
      EXPECT_TRUE(named) << e;
      EXPECT_EQ(Hash(path), hash) << e;
    }
  }
  auto f = PstFile::Open(path);
  ASSERT_TRUE(f.ok());
  auto r = UpdateMessage(**f, nid, {{AttachmentAt(**f, nid, 0)}, std::string("new text"), {"/srv/r.bin"}});
  ASSERT_TRUE(r.ok()) << r.error().description;
  EXPECT_GT(r->stats.checkSeconds, 0.0);
  ExpectMapsCover(path, false);
  ExpectChecksClean(path);
}

INSTANTIATE_TEST_SUITE_P(Files, UpdateVerifyTest,
                         ::testing::Values(VerifyCase{"builder", nullptr}, VerifyCase{"ansi", "emk__pstsdk__sample2.pst"},
                                           VerifyCase{"unicode", "emk__pstsdk__sample1.pst"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what must fail, changing nothing ----

struct FailCase {
  const char* name;
  // Spoils the file (or the call) before the update; returns the path to update.
  std::function<void(const std::string& path, Nid& nid, MessageChanges& c)> spoil;
  const char* error;
};

// The file offset of block bid.
uint64_t BlockOffset(const std::string& path, Bid bid) {
  auto f = PstFile::Open(path);
  return f ? f.value()->ndb().FindBlock(bid)->ib : 0;
}

void Poke(const std::string& path, uint64_t at) {
  std::string bytes = ReadFileBytes(path);
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

int gLockFd = -1;

const FailCase kFailCases[] = {
    {"ReadOnly", [](const std::string& p, Nid&, MessageChanges&) { ::chmod(p.c_str(), 0444); }, "the file is read-only"},
    {"Locked",
     [](const std::string& p, Nid&, MessageChanges&) {
       gLockFd = ::open(p.c_str(), O_RDONLY);
       ::flock(gLockFd, LOCK_EX);
     },
     "is in use by another program"},
    {"NoSuchAttachment", [](const std::string&, Nid&, MessageChanges& c) { c.deleteAttachments = {0x12345}; },
     "has no attachment 0x12345"},
    {"NotAMessage", [](const std::string&, Nid& nid, MessageChanges&) { nid = kNidRootFolder; }, "is not a message"},
    {"DamagedMessage",
     [](const std::string& p, Nid& nid, MessageChanges&) {
       auto f = PstFile::Open(p);
       Bid bid = f.value()->ndb().GetNode(nid)->bidData;
       Poke(p, BlockOffset(p, bid) + 3);
     },
     "fails its checksum"},
    {"DamagedAllocationMap",
     [](const std::string& p, Nid&, MessageChanges&) {
       uint64_t eof = fs::file_size(p);
       Poke(p, disk::kFirstAMap + (eof - disk::kFirstAMap) / disk::kAMapCoverage * disk::kAMapCoverage -
                   disk::kAMapCoverage + 100);
     },
     "allocation map"},
};

class UpdateFailTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(UpdateFailTest, FailsCleanlyAndKeepsTheBytes) {
  TempDir dir;
  Built b = BuildFile(dir.path(), 1, 12);
  Nid nid = b.order[2];
  MessageChanges c;
  {
    auto f = PstFile::Open(b.path);
    c = {{AttachmentAt(**f, nid, 1)}, std::string("new"), {"/srv/r.bin"}};
  }
  GetParam().spoil(b.path, nid, c);
  std::string hash = Hash(b.path);
  auto file = PstFile::Open(b.path);
  ASSERT_TRUE(file.ok()) << file.error().description;
  auto r = UpdateMessage(**file, nid, c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().description.rfind("PST: ", 0), 0u) << r.error().description;
  EXPECT_NE(r.error().description.find(GetParam().error), std::string::npos) << r.error().description;
  if (std::string(GetParam().name) == "ReadOnly" || std::string(GetParam().name) == "Locked") {
    EXPECT_NE(r.error().description.find(b.path), std::string::npos) << r.error().description;
  }
  EXPECT_EQ(Hash(b.path), hash);
  if (gLockFd >= 0) ::close(gLockFd), gLockFd = -1;
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateFailTest, ::testing::ValuesIn(kFailCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateFailTest, AFileChangedSinceItWasOpenedIsNotChanged) {
  TempDir dir;
  Built b = BuildFile(dir.path(), 1, 12);
  auto first = PstFile::Open(b.path);
  auto second = PstFile::Open(b.path);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(UpdateMessage(**second, b.order[1], {{}, std::string("by the second"), {}}).ok());
  std::string hash = Hash(b.path);
  auto r = UpdateMessage(**first, b.order[2], {{}, std::string("by the first"), {}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().description.find("changed by another program"), std::string::npos) << r.error().description;
  EXPECT_EQ(Hash(b.path), hash);
  // Opened again, it can be changed.
  ASSERT_TRUE(first.value()->Reload().ok());
  EXPECT_TRUE(UpdateMessage(**first, b.order[2], {{}, std::string("by the first"), {}}).ok());
}

}  // namespace
}  // namespace vnex::pst::testing
