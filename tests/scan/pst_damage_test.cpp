// ScanPST over copies of real Outlook files with one page or block damaged:
// what the damage costs is counted and named in LastError and the log, and
// the rest of the file is still reported.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "mapi/pst/messaging/pst_file.h"
#include "mapi/pst/ndb/subnodes.h"
#include "tests/mapi/pst/pst_surgery.h"
#include "tests/mapi/pst/pst_test_support.h"
#include "tests/needs.h"
#include "tests/scan/pst_scan_fixture.h"

using namespace vnex;
using namespace vnex::scan;
using namespace vnex::scan::testing;
using pst::testing::PstSurgery;

namespace {

const std::filesystem::path kSamples = VNEX_PST_SAMPLES;

// What a damage case finds in the intact file, through our reader.
struct Targets {
  pst::Nid message = 0;      // the first message with attachments
  pst::Bid messageData = 0;  // its property context
  pst::Bid messageSub = 0;   // its sub-node list
  pst::Bid attachmentData = 0;  // its first attachment's property context
  pst::Nid hierarchy = 0;    // the hierarchy table of a folder below the top one that has subfolders
};

Targets Find(const std::string& path) {
  Targets t;
  auto f = pst::PstFile::Open(path);
  EXPECT_TRUE(f.ok());
  if (!f.ok()) return t;
  std::function<void(pst::Nid, int)> walk = [&](pst::Nid folder, int depth) {
    std::vector<pst::FolderInfo> subs;
    (void)(*f)->ForEachSubfolder(folder, [&](const pst::FolderInfo& i) { subs.push_back(i); return true; });
    (void)(*f)->ForEachMessage(folder, [&](const pst::MessageRow& m) {
      if (t.message == 0 && m.hasAttachments()) t.message = m.nid;
      return true;
    });
    if (t.hierarchy == 0 && depth > 0 && !subs.empty()) t.hierarchy = pst::WithType(folder, pst::kNidTypeHierarchyTable);
    for (const auto& s : subs) walk(s.nid, depth + 1);
  };
  walk((*f)->store().ipmSubtree, 0);
  if (t.message == 0) return t;
  auto node = (*f)->ndb().GetNode(t.message);
  EXPECT_TRUE(node.ok());
  t.messageData = node->bidData;
  t.messageSub = node->bidSub;
  auto m = (*f)->OpenMessage(t.message);
  EXPECT_TRUE(m.ok());
  pst::Nid first = 0;
  (void)m->ForEachAttachment([&](const pst::AttachmentRow& a) { first = a.nid; return false; });
  auto e = m->properties().subnodes().Find(first);
  EXPECT_TRUE(e.ok() && e->has_value());
  if (e.ok() && e->has_value()) t.attachmentData = (*e)->bidData;
  return t;
}

void FlipInPage(PstSurgery& s, uint64_t pageIb) { s.bytes()[pageIb + 100] ^= 0x5A; }

struct DamageCase {
  const char* name;
  const char* file;
  std::function<void(PstSurgery&, const Targets&)> damage;
  const char* lost;  // the summary's list of kinds
};

const DamageCase kCases[] = {
    {"NodeLeafOfMessages", "simiden__pst2john__2003_high-encryption_quickquick.pst",
     [](PstSurgery& s, const Targets& t) { FlipInPage(s, s.FindNodeEntry(t.message)->pageIb); }, nullptr},
    {"NodeLeafOfFolders", "hughbe__PstReader__backup_with_rules.pst",
     [](PstSurgery& s, const Targets& t) {
       ASSERT_NE(t.hierarchy, 0u);
       FlipInPage(s, s.FindNodeEntry(t.hierarchy)->pageIb);
     }, nullptr},
    {"BlockEntryMovedIntoFreeSpace", "simiden__pst2john__2003_high-encryption_quickquick.pst",
     [](PstSurgery& s, const Targets& t) {
       auto ref = *s.FindBlockEntry(t.messageData);
       auto e = pst::disk::Load<pst::disk::BbtEntryUnicode>(s.bytes().data() + ref.at);
       e.ib = s.bytes().size() - 8192;  // zeros nothing uses (checked below)
       std::memcpy(s.bytes().data() + ref.at, &e, sizeof e);
       s.FixPageCrc(ref.pageIb);
     },
     "(1 attachment list)"},
    {"BlockChecksumBroken", "simiden__pst2john__2003_high-encryption_quickquick.pst",
     [](PstSurgery& s, const Targets& t) { s.bytes()[s.BlockEntry(t.attachmentData).ib + 20] ^= 0x01; },
     "(1 attachment)"},
    {"SubnodeBlockMissing", "simiden__pst2john__2003_high-encryption_quickquick.pst",
     [](PstSurgery& s, const Targets& t) {
       // The entry is taken out of its leaf: the block is no longer in the file's index.
       auto ref = *s.FindBlockEntry(t.messageSub);
       char* page = s.bytes().data() + ref.pageIb;
       auto& cEnt = reinterpret_cast<uint8_t&>(page[pst::disk::kBtEntriesUnicode]);
       size_t end = ref.pageIb + size_t{cEnt} * sizeof(pst::disk::BbtEntryUnicode);
       std::memmove(s.bytes().data() + ref.at, s.bytes().data() + ref.at + sizeof(pst::disk::BbtEntryUnicode),
                    end - ref.at - sizeof(pst::disk::BbtEntryUnicode));
       std::memset(s.bytes().data() + end - sizeof(pst::disk::BbtEntryUnicode), 0, sizeof(pst::disk::BbtEntryUnicode));
       --cEnt;
       s.FixPageCrc(ref.pageIb);
     },
     "(1 attachment list)"},
};

std::string ReadLog(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

class PstDamageScan : public PstScanWorld, public ::testing::WithParamInterface<DamageCase> {
 protected:
  void SetUp() override {
    PstScanWorld::SetUp();
    mFolder->PutAbbreviated(false);
  }
  // Scans path; returns each folder's messages and attachments by path.
  std::map<std::string, ExpectedFolder> Scan(const std::string& path) {
    mRecorder->folders.clear();
    mRecorder->filesets.clear();
    ScanPst(path, "pst:\\");
    return ScannedView(*mRecorder);
  }
};

TEST_P(PstDamageScan, WhatCannotBeReadIsCountedAndNamed) {
  const DamageCase& c = GetParam();
  const std::string sample = (kSamples / c.file).string();
  VNEX_NEED(std::filesystem::exists(sample), sample << " is missing");
  auto intact = Scan(sample);
  ASSERT_EQ(mFolder->GetLastError(), "");
  Targets t = Find(sample);
  ASSERT_TRUE(t.message != 0 || t.hierarchy != 0);

  PstSurgery s(pst::testing::ReadFileBytes(sample));
  // Room past the old end for a block entry to be pointed at.
  s.bytes().resize(s.bytes().size() + 8192, '\0');
  auto h = pst::disk::Load<pst::disk::HeaderUnicode>(s.bytes().data());
  h.root.ibFileEof = s.bytes().size();
  std::memcpy(s.bytes().data(), &h, sizeof h);
  s.FixHeaderCrcs();
  c.damage(s, t);
  const std::string copy = (mRoot / "damaged.pst").string();
  {
    std::ofstream out(copy, std::ios::binary);
    out.write(s.bytes().data(), static_cast<std::streamsize>(s.bytes().size()));
  }

  std::filesystem::create_directories(mRoot / "home" / "Documents" / "Vantora");
  mFolder->PutLogging(true);
  auto damaged = Scan(copy);
  mFolder->PutLogging(false);
  const std::string error = mFolder->GetLastError();
  ASSERT_TRUE(error.starts_with("ScanPST: ")) << error;
  EXPECT_NE(error.find(" could not be read ("), std::string::npos) << error;
  if (c.lost) {
    EXPECT_NE(error.find(std::string(" ") + c.lost + "; the first: "), std::string::npos) << error;
  }
  EXPECT_NE(error.find("PST: "), std::string::npos) << "the reason is named: " << error;
  const std::string log = ReadLog(mRoot / "home" / "Documents" / "Vantora" / "vanlog.log");
  EXPECT_NE(log.find("ScanPST: Could not read "), std::string::npos) << log;
  EXPECT_NE(log.find(error), std::string::npos) << log;

  // The rest is still read: every folder of the intact scan that the damage
  // did not take is reported, and no folder gains anything.
  EXPECT_FALSE(damaged.empty());
  int64_t lostItems = 0;
  for (const auto& [path, f] : intact) {
    auto it = damaged.find(path);
    if (it == damaged.end()) {
      lostItems += f.messages + f.attachments;
      continue;
    }
    EXPECT_LE(it->second.messages, f.messages) << path;
    EXPECT_LE(it->second.attachments, f.attachments) << path;
    lostItems += f.messages - it->second.messages + f.attachments - it->second.attachments;
  }
  for (const auto& [path, f] : damaged) EXPECT_TRUE(intact.count(path)) << path;
  int64_t total = 0;
  for (const auto& [path, f] : intact) total += f.messages + f.attachments;
  if (c.lost && std::string(c.lost) == "(1 attachment)") {
    EXPECT_EQ(lostItems, 0) << "its record stays, without its name";
  } else if (c.lost) {
    EXPECT_GT(lostItems, 0);
  }
  EXPECT_LT(lostItems * 2, total) << "most of the file is still read";
}

INSTANTIATE_TEST_SUITE_P(Damage, PstDamageScan, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The file changes under a running scan, at its first folder below the
// root: removed, the scan goes on reading the file it opened and gives
// what it gave before; cut short, what it can no longer read is named.
TEST_F(PstDamageScan, AFileRemovedOrCutShortUnderTheScan) {
  const std::string sample = (kSamples / "hughbe__PstReader__backup_with_rules.pst").string();
  VNEX_NEED(std::filesystem::exists(sample), sample << " is missing");
  auto intact = Scan(sample);
  ASSERT_EQ(mFolder->GetLastError(), "");
  int64_t total = 0;
  for (const auto& [path, f] : intact) total += f.messages + f.attachments;
  ASSERT_GT(total, 0);

  struct Case {
    const char* what;
    bool remove;
  };
  for (const Case& c : {Case{"removed", true}, Case{"cut short", false}}) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path copy = mRoot / "changing.pst";
    std::filesystem::copy_file(sample, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    bool changed = false;
    mRecorder->onEvent = [&](const std::string& ev, std::vector<automation::Variant>&) {
      if (ev != "NewFolder" || changed) return;
      changed = true;
      if (c.remove) std::filesystem::remove(copy);
      else std::filesystem::resize_file(copy, 64 * 1024);
    };
    auto seen = Scan(copy.string());
    mRecorder->onEvent = nullptr;
    ASSERT_TRUE(changed);
    const std::string error = mFolder->GetLastError();
    if (c.remove) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(seen, intact);
      continue;
    }
    EXPECT_TRUE(error.starts_with("ScanPST: ")) << error;
    EXPECT_NE(error.find(" of the file could not be read ("), std::string::npos) << error;
    EXPECT_NE(error.find("PST: "), std::string::npos) << error;
    int64_t got = 0;
    for (const auto& [path, f] : seen) got += f.messages + f.attachments;
    EXPECT_LT(got, total);
  }
}
