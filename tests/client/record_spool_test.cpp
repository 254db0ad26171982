// Records kept past the memory bound go to disk and come back whole and in
// order, as often as they are read; a disk that cannot take them loses none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/record_spool.h"

using vnex::client::RecordSpool;
using vnex::client::ScanRecord;

namespace {

std::vector<ScanRecord> Records(size_t n, const std::string& tag) {
  std::vector<ScanRecord> out;
  for (size_t i = 0; i < n; ++i) {
    ScanRecord r;
    r.folder = "PST:\\" + tag + "\\Inbox\\";
    r.uid = std::to_string(i) + "-" + std::to_string(i % 3);
    r.owner = i % 5 ? "Ana Lima" : "";
    r.owner2 = std::string("a\0b", 3) + "\xc3\xa9";  // bytes as they come, a NUL too
    r.ext = i % 2 ? "PDF" : "";
    // One name longer than a read of the file, so a row spans reads.
    r.filename = i == 7 ? std::string(200000, 'x') : "file " + std::to_string(i) + ".pdf";
    if (i % 4) r.modified = vnex::automation::OleDate{45000.25 + static_cast<double>(i)};
    if (i % 3) r.created = vnex::automation::OleDate{-1.5};
    if (i % 7 == 0) r.lastAccess = vnex::automation::OleDate{45123.999999};
    r.size = static_cast<double>(i) * 1000.5;
    r.fileType = i % 2 ? 0 : 30;
    out.push_back(r);
  }
  return out;
}

std::vector<ScanRecord> All(const RecordSpool& spool) {
  std::vector<ScanRecord> out;
  EXPECT_TRUE(spool.ForEach([&](const ScanRecord& r) { out.push_back(r); })) << spool.Error();
  return out;
}

}  // namespace

TEST(RecordSpool, GivesBackEveryRecordInOrderWhateverTheMemoryBound) {
  for (size_t bound : {size_t{0}, size_t{1}, size_t{7}, size_t{300}, size_t{1000}}) {
    SCOPED_TRACE(bound);
    RecordSpool spool(bound);
    const auto first = Records(301, "one");
    for (const auto& r : first) spool.Append(r);
    EXPECT_EQ(spool.size(), first.size());
    EXPECT_EQ(All(spool), first);
    EXPECT_EQ(All(spool), first);  // read again: the same
    // One by one, in any order (as a sort of them reads them).
    for (size_t i : {size_t{300}, size_t{0}, size_t{7}, size_t{299}, size_t{150}, size_t{1}}) {
      ScanRecord r;
      ASSERT_TRUE(spool.ReadAt(i, r)) << spool.Error();
      EXPECT_EQ(r, first[i]) << i;
    }
    ScanRecord none;
    EXPECT_FALSE(spool.ReadAt(first.size(), none));
    // The next folder's records after a Clear: only they, though fewer than before.
    spool.Clear();
    EXPECT_TRUE(spool.empty());
    EXPECT_TRUE(All(spool).empty());
    const auto second = Records(20, "two");
    for (const auto& r : second) spool.Append(r);
    EXPECT_EQ(All(spool), second);
    ScanRecord last;
    ASSERT_TRUE(spool.ReadAt(19, last));
    EXPECT_EQ(last, second[19]);
  }
}

TEST(RecordSpool, KeepsRecordsInMemoryWhenNoTemporaryFileCanBeMade) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/nonexistent/vnex-no-such-dir", 1);
  RecordSpool spool(4);
  const auto records = Records(50, "nodisk");
  for (const auto& r : records) spool.Append(r);
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_EQ(All(spool), records);
}
