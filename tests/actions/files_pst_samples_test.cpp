// Files.Copy on copies of real Outlook files (ANSI and Unicode): every
// action (move 0, copy 1, delete 2, archive 3) on their attachments, one
// after another, leaves a file that the consistency check finds clean and
// our reader, pffexport and readpst read with the same messages, and every
// attachment not acted on still copies out with its original bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "actions/files.h"
#include "mapi/pst/messaging/pst_file.h"
#include "tests/file_bytes.h"
#include "tests/mapi/pst/pst_check_support.h"
#include "tests/mapi/pst/pst_test_support.h"
#include "tests/actions/pst_actions_fixture.h"
#include "tests/scan/pst_scan_fixture.h"

using namespace vnex;
namespace fs = std::filesystem;

namespace {

struct SampleCase {
  const char* name;
  const char* file;
  // Which attachments are acted on: every n-th, from the first. The others
  // only copy out, at the start and at the end.
  int every = 1;
};

struct Found {
  std::string uid, filename;
};

class FilesPstSampleTest : public actions::testing::PstActionsWorld, public ::testing::WithParamInterface<SampleCase> {
 protected:

  // The attachments a scan of mPath reports, in its order.
  std::vector<Found> Scan() {
    std::vector<Found> found;
    std::set<std::string> seen;
    mRecorder->onEvent = [&](const std::string& event, std::vector<automation::Variant>&) {
      if (event != "NewFileset" && event != "NewFolder") return;
      for (int i = 1; i <= scan::Folder::kFileSlots; ++i) {
        auto f = mFolder->GetFiles(i);
        if (f && f->UID.find('-') != std::string::npos && seen.insert(f->UID).second)
          found.push_back({f->UID, f->Filename});
      }
    };
    mFolder->PutAbbreviated(false);
    ScanPst(mPath, "pst:\\");
    mRecorder->onEvent = nullptr;
    return found;
  }

  bool Copy(const std::string& uid, int16_t action, const fs::path& dest) {
    std::string u = uid, none, d = dest.string();
    std::optional<int16_t> a = action;
    std::optional<std::string> account, server, pstPath = mPath + "/";
    return mFiles->Copy(u, none, d, a, account, server, pstPath).AsBool();
  }

  // Our reader's messages (node ids) of the whole file; errors fail the test.
  std::set<pst::Nid> OurMessages() {
    std::set<pst::Nid> out;
    auto file = pst::PstFile::Open(mPath);
    EXPECT_TRUE(file.ok()) << file.error().description;
    if (!file) return out;
    pst::testing::StoreView v = pst::testing::Walk(**file);
    EXPECT_TRUE(v.errors.empty()) << v.errors.front();
    for (const auto& m : v.messages) out.insert(m.nid);
    return out;
  }

  std::map<pst::Nid, pst::testing::ExportedItem> PffexportItems() {
    bool opened = false;
    std::string output;
    auto items = pst::testing::RunPffexportItems(mPath, opened, &output);
    EXPECT_TRUE(opened) << output;
    return items;
  }
  static std::set<pst::Nid> Keys(const std::map<pst::Nid, pst::testing::ExportedItem>& items) {
    std::set<pst::Nid> out;
    for (const auto& [nid, item] : items) out.insert(nid);
    return out;
  }
  // The message of an attachment's UID: the entry id before the "-" ends
  // with the node id, little-endian.
  static pst::Nid MessageOf(const std::string& uid) {
    std::string id = uid.substr(0, uid.find('-'));
    uint32_t nid = 0;
    for (int b = 3; b >= 0; --b) nid = nid << 8 | static_cast<uint32_t>(std::stoul(id.substr(id.size() - 8 + 2 * b, 2), nullptr, 16));
    return nid;
  }

  std::string mPath;
};

TEST_P(FilesPstSampleTest, EveryActionOnItsAttachmentsKeepsTheFileReadable) {
  const std::string src = std::string(VNEX_PST_SAMPLES) + "/" + GetParam().file;
  ASSERT_TRUE(fs::exists(src)) << src;
  const bool peers = pst::testing::ToolAvailable("pffexport") && pst::testing::ToolAvailable("readpst");
  if (!peers && std::getenv("CI")) FAIL() << "pffexport and readpst are needed";
  // A file of one attachment gets each action in a run of its own; a file
  // of many gets them in turn over the attachments acted on.
  const int16_t kActions[] = {0, 1, 2, 3};
  int runs = 0;
  for (int16_t first : kActions) {
    SCOPED_TRACE("run starting with action " + std::to_string(first));
    mPath = (mRoot / ("copy-" + std::to_string(first) + ".pst")).string();
    fs::copy_file(src, mPath, fs::copy_options::overwrite_existing);
    fs::permissions(mPath, fs::perms::owner_read | fs::perms::owner_write);
    const std::set<pst::Nid> ours = OurMessages();
    std::map<pst::Nid, pst::testing::ExportedItem> theirs;
    int readpst = -1;
    if (peers) theirs = PffexportItems(), readpst = pst::testing::ReadpstMessageCount(mPath);
    std::vector<Found> found = Scan();
    ASSERT_FALSE(found.empty()) << "the sample has no attachments";
    // The original bytes of every attachment. An attached message cannot be
    // saved to a file yet: the actions that save one must fail and change
    // nothing; it can be deleted.
    std::vector<std::string> original(found.size());
    std::vector<bool> unsaved(found.size(), false);
    for (size_t i = 0; i < found.size(); ++i) {
      fs::path to = mOut / ("orig-" + std::to_string(i));
      if (!Copy(found[i].uid, 1, to)) {
        ASSERT_NE(mFiles->GetLastError().find("Saving an attached message to a file is not supported yet"),
                  std::string::npos)
            << found[i].filename << ": " << mFiles->GetLastError();
        unsaved[i] = true;
        continue;
      }
      original[i] = vnex::testing::FileBytes(to);
    }
    std::vector<bool> gone(found.size(), false);
    std::set<pst::Nid> changed;  // messages an action changed
    int16_t action = first;
    for (size_t i = 0; i < found.size(); i += static_cast<size_t>(GetParam().every)) {
      SCOPED_TRACE(found[i].filename + " by action " + std::to_string(action));
      fs::path dest = mOut / ("dest-" + std::to_string(i));
      if (unsaved[i] && action != 2) {
        const std::string before = vnex::testing::FileBytes(mPath);
        EXPECT_FALSE(Copy(found[i].uid, action, dest));
        EXPECT_NE(mFiles->GetLastError().find("not supported yet"), std::string::npos) << mFiles->GetLastError();
        EXPECT_EQ(vnex::testing::FileBytes(mPath), before);
        action = static_cast<int16_t>((action + 1) % 4);
        continue;
      }
      ASSERT_TRUE(Copy(found[i].uid, action, dest)) << mFiles->GetLastError();
      if (action != 2) {
        EXPECT_EQ(vnex::testing::FileBytes(dest), original[i]);
      }
      pst::testing::ExpectChecksClean(mPath);
      gone[i] = action != 1;
      if (gone[i]) changed.insert(MessageOf(found[i].uid));
      EXPECT_EQ(OurMessages(), ours);
      action = static_cast<int16_t>((action + 1) % 4);
    }
    // The same messages everywhere; every attachment not acted on as it was.
    EXPECT_EQ(OurMessages(), ours);
    if (peers) {
      auto now = PffexportItems();
      EXPECT_EQ(Keys(now), Keys(theirs));
      for (const auto& [nid, item] : theirs) {
        if (changed.count(nid) || !now.count(nid)) continue;
        EXPECT_EQ(now[nid].body, item.body) << "message " << nid;
        EXPECT_EQ(now[nid].attachments, item.attachments) << "message " << nid;
      }
      EXPECT_EQ(pst::testing::ReadpstMessageCount(mPath), readpst);
      // pffexport's log gives no owner to what follows an attached message,
      // so the counts agree only without one.
      bool attachedMessage = false;
      for (size_t i = 0; i < found.size(); ++i) attachedMessage = attachedMessage || (unsaved[i] && !gone[i]);
      if (!attachedMessage) pst::testing::ExpectPffexportAgrees(mPath);
    }
    for (size_t i = 0; i < found.size(); ++i) {
      if (gone[i] || unsaved[i]) continue;
      SCOPED_TRACE(found[i].filename);
      fs::path to = mOut / ("after-" + std::to_string(i));
      ASSERT_TRUE(Copy(found[i].uid, 1, to)) << mFiles->GetLastError();
      EXPECT_EQ(vnex::testing::FileBytes(to), original[i]);
    }
    ++runs;
    if (found.size() > 1) break;  // one run went through every action
  }
  EXPECT_GE(runs, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, FilesPstSampleTest,
    ::testing::Values(SampleCase{"ansi_sample2", "emk__pstsdk__sample2.pst"},
                      SampleCase{"unicode_sample1", "emk__pstsdk__sample1.pst"},
                      SampleCase{"unicode_submessage", "emk__pstsdk__submessage.pst"},
                      SampleCase{"unicode_2003_high_encryption", "simiden__pst2john__2003_high-encryption_quickquick.pst"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
