// The caches of the node database: the B-tree page cache finds what it holds
// within its bound and keeps internal pages; a page that fails its checks is
// never kept, so every lookup through it fails alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <unistd.h>

#include "mapi/pst/ndb/ndb.h"
#include "mapi/pst/ndb/page_cache.h"
#include "tests/mapi/pst/pst_surgery.h"
#include "tests/mapi/pst/pst_test_support.h"

namespace vnex::pst::testing {
namespace {

TEST(PageCache, FindsWhatItHoldsWithinItsBoundAndKeepsInternalPages) {
  constexpr size_t kSlots = 64;
  PageCache cache(kSlots * sizeof(CachedPage));
  std::set<uint64_t> live;  // inserted and not erased (evicted ones are in it too)
  auto insert = [&](uint64_t ib, int level) {
    CachedPage* p = cache.Insert(ib);
    p->bid = ib * 4;
    p->level = static_cast<uint8_t>(level);
    live.insert(ib);
  };
  // Every page the cache says it holds is found, with its own contents: a
  // hole left by a removal that cut a probe chain would lose some of them.
  auto check = [&](const char* when) {
    size_t found = 0;
    for (uint64_t ib : live) {
      if (const CachedPage* p = cache.Find(ib)) {
        ++found;
        ASSERT_EQ(p->ib, ib) << when;
        ASSERT_EQ(p->bid, ib * 4) << when;
      }
    }
    ASSERT_EQ(found, cache.size()) << when;
    ASSERT_LE(cache.size(), kSlots) << when;
  };
  for (uint64_t i = 0; i < 8; ++i) insert((1000 + i) * 512, 1);
  std::mt19937 rng(7);
  for (int step = 0; step < 5000; ++step) {
    uint64_t ib = (rng() % 4096 + 2000) * 512;  // never one of the internal pages
    if (cache.Find(ib)) {
      if (rng() % 4 == 0) {
        cache.Erase(ib);
        live.erase(ib);
        ASSERT_EQ(cache.Find(ib), nullptr);
      }
    } else {
      insert(ib, 0);
      ASSERT_NE(cache.Find(ib), nullptr) << "a page just inserted is found";
    }
    if (step % 500 == 0) check("during the flood");
  }
  check("after the flood");
  for (uint64_t i = 0; i < 8; ++i) EXPECT_NE(cache.Find((1000 + i) * 512), nullptr) << "internal page " << i;
  cache.Clear();
  EXPECT_EQ(cache.size(), 0u);
  for (uint64_t ib : live) EXPECT_EQ(cache.Find(ib), nullptr);
}

TEST(PageCache, AFileOfNothingButInternalPagesStaysBounded) {
  constexpr size_t kSlots = 16;
  PageCache cache(kSlots * sizeof(CachedPage));
  for (uint64_t i = 0; i < 200; ++i) cache.Insert((i + 2) * 512)->level = 1;
  EXPECT_EQ(cache.size(), kSlots);
  EXPECT_NE(cache.Find(201 * 512), nullptr);
}

class NdbPageChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    mDir = std::filesystem::temp_directory_path() / ("vnex-ndb-cache-" + std::to_string(::getpid()));
    std::filesystem::create_directories(mDir);
    std::string path = (mDir / "cache.pst").string();
    auto b = PstBuilder::Create(path, BuildOptions{"Cache", 1});
    ASSERT_TRUE(b.ok());
    Nid inbox = *(*b)->AddFolder((*b)->ipmSubtree(), "Inbox");
    for (int i = 0; i < 40; ++i) {
      BuildMessage m;
      m.subject = "m" + std::to_string(i);
      mMessages.push_back(*(*b)->AddMessage(inbox, m));
    }
    ASSERT_TRUE((*b)->Finish().ok());
    mBytes = ReadFileBytes(path);
  }
  void TearDown() override { std::filesystem::remove_all(mDir); }
  std::filesystem::path mDir;
  std::string mBytes;
  std::vector<Nid> mMessages;
};

TEST_F(NdbPageChecks, ADamagedPageFailsEveryLookupAndTheRestIsRead) {
  PstSurgery s(mBytes);
  Nid target = mMessages.back();
  auto entry = s.FindNodeEntry(target);
  ASSERT_TRUE(entry.has_value());
  s.bytes()[entry->at + 4] ^= 0x40;  // the entry's data block id, under the page's checksum
  auto ndb = Ndb::Open(FileReader::FromBytes(s.bytes()));
  ASSERT_TRUE(ndb.ok());
  for (int round = 0; round < 3; ++round) {
    auto n = (*ndb)->FindNode(target);
    ASSERT_FALSE(n.ok()) << "round " << round;
    EXPECT_NE(n.error().description.find("fails its checksum"), std::string::npos) << n.error().description;
  }
  // Nodes on other pages are found, twice alike (from the file, then cached).
  auto good = Ndb::Open(FileReader::FromBytes(mBytes));
  ASSERT_TRUE(good.ok());
  for (Nid nid : mMessages) {
    auto want = (*good)->FindNode(nid);
    ASSERT_TRUE(want.ok() && *want);
    if (s.FindNodeEntry(nid)->pageIb == entry->pageIb) continue;
    for (int round = 0; round < 2; ++round) {
      auto n = (*ndb)->FindNode(nid);
      ASSERT_TRUE(n.ok() && *n) << nid;
      EXPECT_EQ((**n).bidData, (**want).bidData);
    }
  }
}

TEST_F(NdbPageChecks, ATinyPageCacheReadsTheSameAsALargeOne) {
  NdbOptions tiny;
  tiny.btreeCacheBytes = 1;  // a few pages: most lookups read the file again
  tiny.cacheBytes = 1;
  auto small = Ndb::Open(FileReader::FromBytes(mBytes), tiny);
  auto large = Ndb::Open(FileReader::FromBytes(mBytes));
  ASSERT_TRUE(small.ok() && large.ok());
  std::vector<NodeEntry> a, b;
  ASSERT_TRUE((*small)->ForEachNode([&](const NodeEntry& e) { a.push_back(e); return true; }).ok());
  ASSERT_TRUE((*large)->ForEachNode([&](const NodeEntry& e) { b.push_back(e); return true; }).ok());
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GT(a.size(), 40u);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].nid, b[i].nid);
    EXPECT_EQ(a[i].bidData, b[i].bidData);
    auto blockA = (*small)->FindBlock(a[i].bidData);
    auto blockB = (*large)->FindBlock(b[i].bidData);
    ASSERT_EQ(blockA.ok(), blockB.ok());
    if (blockA.ok()) {
      EXPECT_EQ(blockA->ib, blockB->ib);
    }
  }
}

}  // namespace
}  // namespace vnex::pst::testing
