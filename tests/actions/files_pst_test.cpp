// Files.Copy on a PST file: the message is found through the temporary
// profile and changed in place. Each action leaves a file that our reader and
// pffexport read alike; the failures leave its bytes as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "actions/files.h"
#include "platform/automation/apartment.h"
#include "scan/folder.h"
#include "mapi/pst/messaging/pst_file.h"
#include "platform/base/property_tags.h"
#include "mapi/pst/update/ndb_transaction.h"
#include "tests/file_bytes.h"
#include "tests/mapi/pst/pst_check_support.h"
#include "tests/mapi/pst/pst_test_support.h"
#include "tests/scan/pst_scan_fixture.h"

using namespace vnex;
namespace fs = std::filesystem;

namespace {

struct Att {
  std::string name;
  uint32_t method = 0;
  std::string data;  // by value: its bytes
  std::string path;  // by reference: the file it names
};

// What our reader sees of the one message of the "Inbox" with `subject`.
struct Seen {
  std::string body;
  std::vector<Att> attachments;
};

class FilesPstWorld : public scan::testing::PstScanWorld {
 protected:
  void SetUp() override {
    PstScanWorld::SetUp();
    fs::create_directories(mRoot / "home" / "Documents" / "Vantora");
    mPath = BuildPst("mail.pst", [&](pst::PstBuilder& b) {
      auto inbox = b.AddFolder(b.ipmSubtree(), "Inbox");
      auto m = Msg("three", {{"a.pdf", 700}, {"b.bin", 9000}, {"c.txt", 30000}});
      m.attachments[1].data = std::string(9000, 'b');
      m.attachments[2].data = std::string(30000, 'c');
      ASSERT_TRUE(b.AddMessage(*inbox, m).ok());
      ASSERT_TRUE(b.AddMessage(*inbox, Msg("one", {{"d.doc", 100}})).ok());
    });
    mRecorder->onEvent = [&](const std::string& event, std::vector<automation::Variant>&) {
      if (event != "NewFolder" && event != "NewFileset") return;
      for (int i = 1; i <= scan::Folder::kFileSlots; ++i) {
        if (auto f = mFolder->GetFiles(i); f && f->UID.find('-') != std::string::npos) mUids[f->Filename] = f->UID;
      }
    };
    mFolder->PutAbbreviated(false);
    ScanPst(mPath, "pst:\\");
    mFiles = automation::MakeRef<actions::Files>();
  }
  void TearDown() override {
    mFiles.reset();
    PstScanWorld::TearDown();
  }

  bool Copy(const std::string& name, int16_t action, const fs::path& dest) {
    std::string u = mUids.at(name), none, d = dest.string();
    std::optional<int16_t> a = action;
    std::optional<std::string> account, server, pstPath = mPath + "\\Top of Personal Folders\\Inbox";
    automation::Variant r = mFiles->Copy(u, none, d, a, account, server, pstPath);
    EXPECT_EQ(r.type(), automation::VT::Bool);
    return r.AsBool();
  }

  Seen Read(const std::string& subject) {
    Seen seen;
    auto file = pst::PstFile::Open(mPath);
    EXPECT_TRUE(file.ok()) << file.error().description;
    if (!file) return seen;
    pst::Nid inbox = 0;
    EXPECT_TRUE((*file)->ForEachSubfolder((*file)->store().ipmSubtree, [&](const pst::FolderInfo& f) {
      if (f.name == "Inbox") inbox = f.nid;
      return true;
    }).ok());
    pst::Nid nid = 0;
    EXPECT_TRUE((*file)->ForEachMessage(inbox, [&](const pst::MessageRow& r) {
      if (r.subject == subject) nid = r.nid;
      return true;
    }).ok());
    auto m = (*file)->OpenMessage(nid);
    EXPECT_TRUE(m.ok()) << subject;
    if (!m) return seen;
    if (auto body = m->Get(tags::PR_BODY); body.ok() && *body) seen.body = (*body)->bytes;
    std::vector<pst::Nid> rows;
    EXPECT_TRUE(m->ForEachAttachment([&](const pst::AttachmentRow& r) {
      rows.push_back(r.nid);
      return true;
    }).ok());
    for (pst::Nid row : rows) {
      auto a = m->OpenAttachment(row);
      EXPECT_TRUE(a.ok());
      if (!a) continue;
      Att att;
      att.name = a->FileName().value_or("?");
      if (auto method = a->Get(tags::PR_ATTACH_METHOD); method.ok() && *method) att.method = (*method)->integer;
      EXPECT_TRUE(a->ReadData([&](std::string_view piece) -> Result<void> {
        att.data.append(piece);
        return Ok();
      }).ok());
      if (auto path = a->Get(0x370D001F); path.ok() && *path) att.path = (*path)->bytes;  // PR_ATTACH_LONG_PATHNAME
      seen.attachments.push_back(att);
    }
    return seen;
  }

  std::string mPath;
  std::map<std::string, std::string> mUids;
  automation::Ref<actions::Files> mFiles;
};

TEST_F(FilesPstWorld, EachActionChangesTheFileInPlace) {
  const uint64_t built = fs::file_size(mPath);
  const std::string before = vnex::testing::FileBytes(mPath);
  // Copy and the look-up-only action leave the file as it is.
  ASSERT_TRUE(Copy("a.pdf", 1, mRoot / "a-copy.pdf")) << mFiles->GetLastError();
  ASSERT_TRUE(Copy("a.pdf", 7, mRoot / "unused.pdf")) << mFiles->GetLastError();
  EXPECT_EQ(vnex::testing::FileBytes(mRoot / "a-copy.pdf"), std::string(700, 'a'));
  EXPECT_FALSE(fs::exists(mRoot / "unused.pdf"));
  EXPECT_EQ(vnex::testing::FileBytes(mPath), before);

  // Move a, delete b, archive c: each through the UID the scan gave, as the
  // other attachments' ids do not change.
  ASSERT_TRUE(Copy("a.pdf", 0, mRoot / "a.pdf")) << mFiles->GetLastError();
  ASSERT_TRUE(Copy("b.bin", 2, mRoot / "b.bin")) << mFiles->GetLastError();
  ASSERT_TRUE(Copy("c.txt", 3, mRoot / "c.txt")) << mFiles->GetLastError();
  EXPECT_EQ(vnex::testing::FileBytes(mRoot / "a.pdf"), std::string(700, 'a'));
  EXPECT_FALSE(fs::exists(mRoot / "b.bin"));
  EXPECT_EQ(vnex::testing::FileBytes(mRoot / "c.txt"), std::string(30000, 'c'));

  Seen three = Read("three");
  EXPECT_TRUE(three.body.starts_with("Hello. [attachment \"a.pdf\" deleted by ")) << three.body;
  EXPECT_NE(three.body.find("] [attachment \"b.bin\" deleted by "), std::string::npos) << three.body;
  ASSERT_EQ(three.attachments.size(), 1u);
  EXPECT_EQ(three.attachments[0].name, "c.txt");
  EXPECT_EQ(three.attachments[0].method, 4u);  // by reference
  EXPECT_EQ(three.attachments[0].path, (mRoot / "c.txt").string());
  EXPECT_TRUE(three.attachments[0].data.empty());
  Seen one = Read("one");
  EXPECT_EQ(one.body, "Hello.");
  ASSERT_EQ(one.attachments.size(), 1u);
  EXPECT_EQ(one.attachments[0].data, std::string(100, 'a'));
  pst::testing::ExpectChecksClean(mPath);
  pst::testing::ExpectPffexportAgrees(mPath);
  // Only what the actions rewrote was added.
  EXPECT_LT(fs::file_size(mPath) - built, 64u * 1024) << built;

  // The moved attachment is gone: its UID now finds nothing, and nothing changes.
  const std::string after = vnex::testing::FileBytes(mPath);
  EXPECT_FALSE(Copy("a.pdf", 0, mRoot / "again.pdf"));
  EXPECT_TRUE(mFiles->GetLastError().starts_with("File attachment not found in message. ")) << mFiles->GetLastError();
  EXPECT_EQ(vnex::testing::FileBytes(mPath), after);
}

// A read-only file: the copy to Destination is made, then the save of the
// message fails, and the action with it; the file keeps every byte.
TEST_F(FilesPstWorld, AReadOnlyFileFailsEveryChangeAndKeepsItsBytes) {
  ASSERT_EQ(::chmod(mPath.c_str(), 0444), 0);
  const std::string before = vnex::testing::FileBytes(mPath);
  const std::vector<std::tuple<int16_t, std::string, bool>> cases = {
      {0, "Move failed. Message could not be saved. ", true},
      {2, "Delete failed. Message could not be saved. ", false},
      {3, "Archive filed. Message could not be saved. ", true},
  };
  for (const auto& [action, text, saved] : cases) {
    SCOPED_TRACE(action);
    fs::path dest = mRoot / ("c" + std::to_string(action) + ".txt");
    EXPECT_FALSE(Copy("c.txt", action, dest));
    EXPECT_TRUE(mFiles->GetLastError().starts_with(text)) << mFiles->GetLastError();
    EXPECT_NE(mFiles->GetLastError().find("read-only"), std::string::npos) << mFiles->GetLastError();
    EXPECT_EQ(fs::exists(dest), saved);
    EXPECT_EQ(vnex::testing::FileBytes(mPath), before);
  }
  EXPECT_EQ(Read("three").attachments.size(), 3u);
}

// A change whose new state fails the checks made before its header is
// abandoned: the action fails with the reason and the file keeps its bytes.
TEST_F(FilesPstWorld, AnAbandonedChangeFailsTheActionWithItsReason) {
  const std::string before = vnex::testing::FileBytes(mPath);
  const std::vector<std::pair<int16_t, std::string>> cases = {
      {0, "Move failed. Message could not be saved. "},
      {2, "Delete failed. Message could not be saved. "},
      {3, "Archive filed. Message could not be saved. "},
  };
  for (const auto& [action, text] : cases) {
    SCOPED_TRACE(action);
    pst::SetFaultForTesting(pst::TestFault::kDamageWrite, 2);
    EXPECT_FALSE(Copy("c.txt", action, mRoot / ("c" + std::to_string(action) + ".txt")));
    pst::SetFaultForTesting(pst::TestFault::kNone, 0);
    const std::string& e = mFiles->GetLastError();
    EXPECT_TRUE(e.starts_with(text)) << e;
    EXPECT_NE(e.find("was abandoned, the file keeps its old state: "), std::string::npos) << e;
    EXPECT_NE(e.find("fails its checksum"), std::string::npos) << e;
    EXPECT_EQ(vnex::testing::FileBytes(mPath), before);
  }
  EXPECT_EQ(Read("three").attachments.size(), 3u);
  ASSERT_TRUE(Copy("c.txt", 2, mRoot / "c.txt")) << mFiles->GetLastError();
  EXPECT_EQ(Read("three").attachments.size(), 2u);
}

// The temporary profile is one for the whole server: a Folder released on
// another connection (which removes the profile) must not break an action
// that is preparing it.
TEST_F(FilesPstWorld, AFolderReleasedOnAnotherThreadDoesNotBreakAnAction) {
  std::atomic<bool> done{false};
  std::thread other([&] {
    automation::Apartment apartment;
    apartment.Enter();
    while (!done) automation::MakeRef<scan::Folder>().reset();
    apartment.Shutdown();
  });
  int failed = 0;
  std::string error;
  for (int i = 0; i < 150; ++i) {
    if (!Copy("a.pdf", 1, mRoot / "a-copy.pdf")) {
      ++failed;
      error = mFiles->GetLastError();
    }
  }
  done = true;
  other.join();
  EXPECT_EQ(failed, 0) << error;
}

// Two connections changing one PST file at the same time: each action sees
// the file as the other left it, and none fails for the other's change.
TEST_F(FilesPstWorld, ActionsOnOneFileFromTwoThreadsAllSucceed) {
  mPath = BuildPst("busy.pst", [&](pst::PstBuilder& b) {
    auto inbox = b.AddFolder(b.ipmSubtree(), "Inbox");
    for (int m = 0; m < 20; ++m) {
      std::vector<std::pair<std::string, size_t>> atts = {{"x" + std::to_string(m) + ".bin", 3000},
                                                          {"y" + std::to_string(m) + ".bin", 5000}};
      ASSERT_TRUE(b.AddMessage(*inbox, Msg("m" + std::to_string(m), atts)).ok());
    }
  });
  mUids.clear();
  ScanPst(mPath, "pst:\\");
  ASSERT_EQ(mUids.size(), 40u);
  std::atomic<int> failed{0};
  std::string error;
  std::mutex errorMutex;
  auto run = [&](char which) {
    automation::Apartment apartment;
    apartment.Enter();
    auto files = automation::MakeRef<actions::Files>();
    for (int m = 0; m < 20; ++m) {
      std::string name = which + std::to_string(m) + ".bin";
      std::string u = mUids.at(name), none, d = (mRoot / name).string();
      std::optional<int16_t> a = static_cast<int16_t>(which == 'x' ? 0 : 3);
      std::optional<std::string> account, server, pstPath = mPath + "/";
      if (!files->Copy(u, none, d, a, account, server, pstPath).AsBool()) {
        ++failed;
        std::lock_guard<std::mutex> g(errorMutex);
        error = files->GetLastError();
      }
    }
    files.reset();
    apartment.Shutdown();
  };
  std::thread x(run, 'x'), y(run, 'y');
  x.join();
  y.join();
  EXPECT_EQ(failed.load(), 0) << error;
  pst::testing::ExpectChecksClean(mPath);
  pst::testing::ExpectPffexportAgrees(mPath);
}

// A client that archives each attachment as the scan reports it: the scan
// goes on over the file the actions change and reports every folder.
TEST_F(FilesPstWorld, ArchivingFromInsideTheScanOfTheFile) {
  mPath = BuildPst("live.pst", [&](pst::PstBuilder& b) {
    for (int f = 0; f < 6; ++f) {
      auto folder = b.AddFolder(b.ipmSubtree(), "F" + std::to_string(f));
      for (int m = 0; m < 30; ++m) {
        std::string tag = std::to_string(f) + "-" + std::to_string(m);
        ASSERT_TRUE(b.AddMessage(*folder, Msg("m" + tag, {{"a" + tag + ".bin", 20000}, {"b" + tag + ".bin", 9000}})).ok());
      }
    }
  });
  int archived = 0, failed = 0, folders = 0;
  std::string error;
  mRecorder->onEvent = [&](const std::string& event, std::vector<automation::Variant>&) {
    if (event == "NewFolder") ++folders;
    if (event != "NewFolder" && event != "NewFileset") return;
    std::vector<std::pair<std::string, std::string>> found;
    for (int i = 1; i <= scan::Folder::kFileSlots; ++i) {
      auto f = mFolder->GetFiles(i);
      if (f && f->UID.find('-') != std::string::npos) found.emplace_back(f->UID, f->Filename);
    }
    for (auto& [uid, name] : found) {
      std::string u = uid, none, d = (mRoot / name).string();
      std::optional<int16_t> a = int16_t{3};
      std::optional<std::string> account, server, pstPath = mPath + "/";
      if (mFiles->Copy(u, none, d, a, account, server, pstPath).AsBool()) ++archived;
      else ++failed, error = mFiles->GetLastError();
    }
  };
  ScanPst(mPath, "pst:\\");
  EXPECT_EQ(mFolder->GetLastError(), "");
  EXPECT_EQ(folders, 7);  // the root and six folders
  EXPECT_EQ(failed, 0) << error;
  EXPECT_EQ(archived, 360);
  pst::testing::ExpectChecksClean(mPath);
  pst::testing::ExpectPffexportAgrees(mPath);
}

}  // namespace
