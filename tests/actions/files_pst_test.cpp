// Files.Copy on a PST file: the message is found through the temporary
// profile; copying works, and the actions that would change the file fail
// with their texts and leave the file as it was (PST writes come later).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "actions/files.h"
#include "tests/scan/pst_scan_fixture.h"
#include "tests/file_bytes.h"

using namespace vnex;
namespace fs = std::filesystem;

namespace {

class FilesPstWorld : public scan::testing::PstScanWorld {
 protected:
  void TearDown() override {
    mFiles.reset();
    PstScanWorld::TearDown();
  }
  automation::Ref<actions::Files> mFiles;
};

TEST_F(FilesPstWorld, CopyWorksAndChangesFailCleanly) {
  const std::string path = BuildPst("mail.pst", [&](pst::PstBuilder& b) {
    auto inbox = b.AddFolder(b.ipmSubtree(), "Inbox");
    ASSERT_TRUE(b.AddMessage(*inbox, Msg("m", {{"report.pdf", 700}})).ok());
  });
  std::string uid;
  mRecorder->onEvent = [&](const std::string& event, std::vector<automation::Variant>&) {
    if (event != "NewFolder" && event != "NewFileset") return;
    for (int i = 1; i <= scan::Folder::kFileSlots; ++i) {
      if (auto f = mFolder->GetFiles(i); f && f->Filename == "report.pdf") uid = f->UID;
    }
  };
  mFolder->PutAbbreviated(false);
  ScanPst(path, "pst:\\");
  ASSERT_NE(uid.find('-'), std::string::npos) << uid;
  const std::string before = vnex::testing::FileBytes(path);
  mFiles = automation::MakeRef<actions::Files>();

  struct Case {
    int16_t action;
    bool result;
    std::string text;
  };
  const std::vector<Case> cases = {
      {1, true, ""},
      {0, false, "Move failed. Source file could not be deleted. Deleting an attachment is not supported yet"},
      {2, false, "Delete failed. Deleting an attachment is not supported yet"},
      {3, false, "Archive filed. Attachment could not be deleted. Deleting an attachment is not supported yet"},
      {7, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    std::string u = uid, none, dest = (mRoot / ("out" + std::to_string(c.action) + ".pdf")).string();
    std::optional<int16_t> action = c.action;
    std::optional<std::string> account, server, pstPath = path + "\\Top of Personal Folders\\Inbox";
    automation::Variant r = mFiles->Copy(u, none, dest, action, account, server, pstPath);
    EXPECT_EQ(r.AsBool(), c.result);
    EXPECT_TRUE(mFiles->GetLastError().starts_with(c.text)) << mFiles->GetLastError();
    bool saved = c.action == 0 || c.action == 1 || c.action == 3;
    EXPECT_EQ(fs::exists(dest), saved);
    if (saved) EXPECT_EQ(vnex::testing::FileBytes(dest), std::string(700, 'a'));
  }
  EXPECT_EQ(vnex::testing::FileBytes(path), before);
}

}  // namespace
