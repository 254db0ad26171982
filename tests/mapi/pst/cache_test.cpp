// The caches of the node database: the B-tree page cache finds what it holds
// within its bound and keeps internal pages; the block cache evicts the least
// recently used; a page that fails its checks is never kept, so every lookup
// through it fails alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <atomic>
#include <unistd.h>

#include "mapi/pst/ndb/block_cache.h"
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

BlockData Bytes(size_t n, char c) { return std::make_shared<const std::string>(n, c); }

TEST(BlockCache, EvictsTheLeastRecentlyUsedWithinItsBound) {
  BlockCache cache(1000);
  for (uint64_t k = 1; k <= 10; ++k) cache.Put(k, Bytes(100, static_cast<char>('a' + k)));
  ASSERT_TRUE(cache.Get(1));  // now the most recent
  cache.Put(11, Bytes(100, 'z'));
  EXPECT_FALSE(cache.Contains(2)) << "the least recent goes first";
  EXPECT_TRUE(cache.Contains(1));
  cache.Put(12, Bytes(450, 'y'));  // pushes out 3 to 7 (and not 1, used since)
  for (uint64_t k : {3, 4, 5, 6, 7}) EXPECT_FALSE(cache.Contains(k)) << k;
  for (uint64_t k : {1, 8, 9, 10, 11, 12}) EXPECT_TRUE(cache.Contains(k)) << k;
  cache.Put(8, Bytes(10, 'r'));  // replacing an entry counts its new size only
  EXPECT_EQ(*cache.Get(8), std::string(10, 'r'));
  cache.Put(14, Bytes(90, 'q'));  // fits beside the rest: 1000 bytes again
  for (uint64_t k : {1, 8, 9, 10, 11, 12, 14}) EXPECT_TRUE(cache.Contains(k)) << k;
  cache.Put(13, Bytes(2000, 'x'));  // larger than the whole cache: not kept
  EXPECT_FALSE(cache.Contains(13));
  cache.Clear();
  EXPECT_FALSE(cache.Get(1));
}

TEST(BlockCache, FindsEveryEntryItKeepsThroughManyEvictions) {
  BlockCache cache(64 * 10);
  std::mt19937 rng(3);
  std::vector<uint64_t> recent;  // the last 64 keys put: all of them are kept
  for (int step = 0; step < 20000; ++step) {
    uint64_t key = rng() % 5000;
    cache.Put(key, Bytes(10, static_cast<char>(key)));
    recent.erase(std::remove(recent.begin(), recent.end(), key), recent.end());
    recent.push_back(key);
    if (recent.size() > 64) recent.erase(recent.begin());
    if (step % 1000 == 0) {
      for (uint64_t k : recent) {
        auto d = cache.Get(k);
        ASSERT_TRUE(d) << k;
        ASSERT_EQ((*d)[0], static_cast<char>(k));
      }
    }
  }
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
  // Pages are read with their neighbours: the damaged one, read first as
  // another's neighbour, must not be kept either.
  for (Nid nid : mMessages) {
    if (s.FindNodeEntry(nid)->pageIb == entry->pageIb) continue;
    ASSERT_TRUE((*ndb)->FindNode(nid).ok()) << nid;
  }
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

// A file whose B-trees are three levels deep, messages spread over folders.
std::string DeepTreeFile() {
  auto dir = std::filesystem::temp_directory_path() / ("vnex-ndb-lookups-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "lookups.pst").string();
  {
    auto b = PstBuilder::Create(path, BuildOptions{"Lookups", 1});
    if (!b.ok()) return "";
    Nid folders[3] = {*(*b)->AddFolder((*b)->ipmSubtree(), "A"), *(*b)->AddFolder((*b)->ipmSubtree(), "B"),
                      *(*b)->AddFolder((*b)->ipmSubtree(), "C")};
    for (int i = 0; i < 1500; ++i) {
      BuildMessage m;
      m.subject = "m" + std::to_string(i);
      EXPECT_TRUE((*b)->AddMessage(folders[i % 3], m).ok());
    }
    EXPECT_TRUE((*b)->Finish().ok());
  }
  std::string bytes = ReadFileBytes(path);
  std::filesystem::remove_all(dir);
  return bytes;
}

// A lookup may start part way down the tree, from the last descent's pages:
// in any order, present or absent, it finds what a lookup from the root finds.
TEST(NdbLookups, InAnyOrderTheyFindWhatADescentFromTheRootFinds) {
  std::string bytes = DeepTreeFile();
  auto ndb = Ndb::Open(FileReader::FromBytes(bytes));
  auto fresh = Ndb::Open(FileReader::FromBytes(bytes));
  ASSERT_TRUE(ndb.ok() && fresh.ok());
  for (bool nbt : {true, false}) {
    auto root = (*ndb)->ReadBtPage(nbt, nbt ? (*ndb)->header().nbtBid : (*ndb)->header().bbtBid,
                                   nbt ? (*ndb)->header().nbtIb : (*ndb)->header().bbtIb, -1);
    ASSERT_TRUE(root.ok());
    ASSERT_GE(root->level, 2) << "a tree too small to start part way down";
  }
  // Every node and block, the ids between and around them, in four orders.
  std::vector<uint64_t> nodes, blocks;
  ASSERT_TRUE((*ndb)->ForEachNode([&](const NodeEntry& e) {
    nodes.push_back(e.nid);
    if (e.bidData) blocks.push_back(e.bidData);
    if (e.bidSub) blocks.push_back(e.bidSub);
    return true;
  }).ok());
  for (auto* ids : {&nodes, &blocks}) {
    size_t n = ids->size();
    for (size_t i = 0; i < n; ++i) ids->push_back((*ids)[i] + (ids == &blocks ? 4 : 1));
    ids->push_back(0);
    ids->push_back(1);
    ids->push_back(~uint64_t{0} >> 1);
  }
  std::mt19937 rng(7);
  for (int order = 0; order < 4; ++order) {
    ndb = Ndb::Open(FileReader::FromBytes(bytes));  // nothing found yet is remembered
    ASSERT_TRUE(ndb.ok());
    for (auto* ids : {&nodes, &blocks}) {
      std::vector<uint64_t> keys = *ids;
      if (order == 0) std::sort(keys.begin(), keys.end());
      if (order == 1) std::sort(keys.rbegin(), keys.rend());
      if (order == 2) std::shuffle(keys.begin(), keys.end(), rng);
      // order 3: as listed, runs of rising ids one after another
      for (uint64_t key : keys) {
        ASSERT_TRUE((*fresh)->Reload().ok());  // no cache, no last descent: from the root
        if (ids == &nodes) {
          auto got = (*ndb)->FindNode(static_cast<Nid>(key));
          auto want = (*fresh)->FindNode(static_cast<Nid>(key));
          ASSERT_TRUE(got.ok() && want.ok()) << key;
          ASSERT_EQ(got->has_value(), want->has_value()) << key;
          if (*got) {
            EXPECT_EQ((**got).bidData, (**want).bidData);
            EXPECT_EQ((**got).bidSub, (**want).bidSub);
          }
        } else {
          auto got = (*ndb)->FindBlock(key);
          auto want = (*fresh)->FindBlock(key);
          ASSERT_EQ(got.ok(), want.ok()) << key;
          if (got.ok()) {
            EXPECT_EQ(got->ib, want->ib);
            EXPECT_EQ(got->cb, want->cb);
          } else {
            EXPECT_EQ(got.error().description, want.error().description);
          }
        }
      }
    }
  }
}

// Threads that look up at once, through a page cache of a few pages (so that
// pages are read, and evicted, while other threads look up), find what one
// thread alone finds.
TEST(NdbLookups, SeveralThreadsThroughATinyPageCacheFindWhatOneThreadFinds) {
  std::string bytes = DeepTreeFile();
  auto alone = Ndb::Open(FileReader::FromBytes(bytes));
  ASSERT_TRUE(alone.ok());
  std::vector<NodeEntry> nodes;
  ASSERT_TRUE((*alone)->ForEachNode([&](const NodeEntry& e) {
    nodes.push_back(e);
    return true;
  }).ok());
  std::vector<BlockEntry> blocks;
  for (const NodeEntry& e : nodes) {
    auto b = (*alone)->FindBlock(e.bidData);
    ASSERT_TRUE(b.ok());
    blocks.push_back(*b);
  }
  NdbOptions tiny;
  tiny.btreeCacheBytes = 1;
  tiny.cacheBytes = 1;
  auto shared = Ndb::Open(FileReader::FromBytes(bytes), tiny);
  ASSERT_TRUE(shared.ok());
  constexpr int kThreads = 4;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::vector<size_t> order(nodes.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      if (t % 2) std::shuffle(order.begin(), order.end(), rng);
      for (size_t i : order) {
        auto n = (*shared)->FindNode(nodes[i].nid);
        if (!n.ok() || !*n || (**n).bidData != nodes[i].bidData || (**n).bidSub != nodes[i].bidSub) ++wrong;
        auto b = (*shared)->FindBlock(nodes[i].bidData);
        if (!b.ok() || b->ib != blocks[i].ib || b->cb != blocks[i].cb) ++wrong;
        auto data = (*shared)->ReadRawBlock(nodes[i].bidData);
        if (!data.ok() || (*data)->size() != blocks[i].cb) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vnex::pst::testing
