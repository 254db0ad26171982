#include "tests/actions/files_fixture.h"

#include <fstream>
#include <sstream>

#include "mapi/session.h"
#include "tests/file_bytes.h"

namespace vnex::actions::testing {

void FilesWorld::SetUp() {
  ScanWorld::SetUp();
  std::filesystem::create_directories(mRoot / "home" / "Documents" / "Vantora");
  mOut = mRoot / "out";
  std::filesystem::create_directories(mOut);
  mFiles = automation::MakeRef<Files>();
}

void FilesWorld::TearDown() {
  mFiles.reset();
  ScanWorld::TearDown();
}

std::map<std::string, std::string> FilesWorld::ScanAttachments() {
  std::map<std::string, std::string> out;
  mRecorder->onEvent = [&](const std::string& event, std::vector<automation::Variant>&) {
    // A full fileset comes with NewFileset, the rest of a folder's with NewFolder.
    if (event != "NewFileset" && event != "NewFolder") return;
    for (int i = 1; i <= scan::Folder::kFileSlots; ++i) {
      auto f = mFolder->GetFiles(i);
      if (!f) continue;
      auto dash = f->UID.find('-');
      if (dash != std::string::npos && dash + 1 < f->UID.size()) out[f->Filename] = f->UID;
    }
  };
  RunScan("ann", "EXCH1", scan::STARTPATH_TYPE::sptMailboxes, /*abbreviated=*/false);
  mRecorder->onEvent = nullptr;
  return out;
}

bool FilesWorld::Copy(std::string uid, std::string filename, std::string destination,
                      std::optional<int16_t> action, std::string account, std::string server, std::string pstPath) {
  std::optional<std::string> a, s, p;
  if (!account.empty()) a = account;
  if (!server.empty()) s = server;
  if (!pstPath.empty()) p = pstPath;
  automation::Variant r = mFiles->Copy(uid, filename, destination, action, a, s, p);
  EXPECT_EQ(r.type(), automation::VT::Bool);
  return r.AsBool();
}

FilesWorld::MessageView FilesWorld::Read(const std::string& messageId) {
  MessageView view;
  auto session = mapi::CreateSession();
  EXPECT_TRUE(session.ok());
  if (!session.ok()) return view;
  EXPECT_TRUE((*session)->LogonMailbox("ann", "EXCH1").ok());
  auto stores = (*session)->Stores();
  if (!stores.ok()) return view;
  for (auto store : *stores) {
    auto m = (*session)->GetMessage(messageId, *(*store)->Id(), 16);
    if (!m.ok()) continue;
    view.found = true;
    view.text = (*m)->Text().value_or("<unreadable>");
    for (auto a : *(*m)->Attachments()) view.attachments.push_back((*a)->FileName().value_or("<unreadable>"));
    break;
  }
  return view;
}

std::vector<std::string> FilesWorld::LogMessages() {
  std::ifstream in(mRoot / "home" / "Documents" / "Vantora" / "vanlog.log", std::ios::binary);
  std::vector<std::string> out;
  // "VnEx HH:MM:SS\t" before, CR after.
  for (std::string l; std::getline(in, l);) out.push_back(l.size() >= 15 ? l.substr(14, l.size() - 15) : l);
  return out;
}

std::string FilesWorld::ReadFile(const std::filesystem::path& p) { return vnex::testing::FileBytes(p); }

std::map<std::string, std::string> FilesWorld::MailboxSnapshot() {
  std::map<std::string, std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(mServer / "mailboxes" / "ann")) {
    if (e.is_regular_file()) out[e.path().string()] = ReadFile(e.path());
  }
  return out;
}

}  // namespace vnex::actions::testing
