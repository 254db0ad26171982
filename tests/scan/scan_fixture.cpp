#include "tests/scan/scan_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include "mapi/profile_store.h"
#include "client/cli/tools/mail_server_table.h"

namespace vnex::scan::testing {

using automation::Variant;

void Recorder::Invoke(automation::Object&, const automation::InterfaceInfo&, const automation::MemberInfo& ev,
                      std::vector<Variant>& args) {
  if (onEvent) onEvent(ev.name, args);
  if (ev.name == "NewFolder") {
    FolderEvent e;
    e.path = args[0].AsStr();
    e.size = args[1].AsCy();
    e.avgSize = args[2].AsCy();
    e.show = args[3].AsBool();
    e.dirIndexAbove = args[4].AsCy();
    e.dirLevel = args[5].AsI2();
    e.created = args[6].AsDate();
    e.updated = args[7].AsDate();
    e.mostRecent = args[8].AsDate();
    e.dirIndex = args[9].AsCy();
    e.owner = args[10].AsStr();
    e.attributes = args[11].AsI4();
    e.cntFiles = args[12].AsCy();
    e.cntMsgs = args[13].AsCy();
    e.sizeOnDisk = args[14].AsCy();
    for (int i = 1; i <= 100; ++i)
      if (folder->GetFiles(i)) e.filesAtEvent = i;
    folders.push_back(e);
    order.push_back("F:" + e.path);
  } else if (ev.name == "NewFileset") {
    FilesetEvent e;
    e.dirIndex = args[0].AsCy();
    e.path = args[1].AsStr();
    e.fileCount = folder->GetFileCount();
    for (int i = 1; i <= 100; ++i)
      if (auto f = folder->GetFiles(i)) e.uids.push_back(f->UID);
    filesets.push_back(e);
    order.push_back("S:" + e.path);
  }
}

void ScanWorld::SetUp() {
  mRoot = std::filesystem::temp_directory_path() /
          ("vnex-scan-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(mRoot);
  std::filesystem::create_directories(mRoot / "home" / ".config");
  setenv("HOME", (mRoot / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (mRoot / "home" / ".config").c_str(), 1);
  mServer = mRoot / "srv";
  std::filesystem::create_directories(mServer / "mailboxes");
  auto store = mapi::ProfileStore::Default();
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(cli::tools::AddMailServer(*store, "EXCH1", "maildir:" + mServer.string()).ok());
  mApartment.Enter();
  mFolder = automation::MakeRef<Folder>();
  mRecorder = std::make_shared<Recorder>();
  mRecorder->folder = mFolder.get();
  mFolder->Events()->Advise(mRecorder);
}

void ScanWorld::TearDown() {
  mFolder.reset();
  mApartment.Shutdown();
  mApartment.Leave();
  std::filesystem::remove_all(mRoot);
}

void ScanWorld::Deliver(const std::string& account, const std::vector<std::string>& path, const std::string& text,
                        std::time_t when, bool seen) {
  cli::tools::MaildirWriter w(mServer / "mailboxes" / account);
  auto dir = w.Folder(path);
  ASSERT_TRUE(dir.ok()) << dir.error().description;
  ASSERT_TRUE(w.Deliver(*dir, text, when, seen).ok());
}

void ScanWorld::PublicFolder(const std::vector<std::string>& path) {
  cli::tools::MaildirWriter w(mServer / "public");
  ASSERT_TRUE(w.Folder(path).ok());
}

std::string ScanWorld::Message(const std::string& subject, std::vector<cli::tools::MessageAttachmentSpec> attachments,
                               std::time_t when) {
  cli::tools::MessageSpec m;
  m.fromName = "Ann Example";
  m.fromAddress = "ann@example.org";
  m.to = "bob@example.org";
  m.subject = subject;
  m.date = when;
  m.body = "Hello.\n";
  m.attachments = std::move(attachments);
  return cli::tools::BuildMessage(m);
}

void ScanWorld::RunScan(const std::string& account, const std::string& server, STARTPATH_TYPE spt,
                        bool abbreviated, bool logging) {
  mFolder->ScanBackground(account, server, abbreviated, logging, spt, automation::Currency::FromInt(7));
  if (mFolder->GetState() != fState::Initializing) return;
  EXPECT_TRUE(mApartment.RunFor(std::chrono::seconds(30), [&] { return mFolder->GetState() == fState::Closed; }));
}

}  // namespace vnex::scan::testing
