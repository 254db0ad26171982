#include "tests/directory/directory_world.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "mapi/profile_store.h"
#include "client/cli/tools/mail_server_table.h"
#include "client/cli/tools/maildir_writer.h"
#include "common/mod/vnex_mod.h"

namespace vnex::directory::testing {

void DirectoryWorld::SetUp() {
  mRoot = std::filesystem::temp_directory_path() /
          ("vnex-directory-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(mRoot);
  std::filesystem::create_directories(mRoot / "home" / ".config");
  std::filesystem::create_directories(mRoot / "home" / "Documents" / "Vantora");
  setenv("HOME", (mRoot / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (mRoot / "home" / ".config").c_str(), 1);
  mMailServer = mRoot / "srv";
  std::filesystem::create_directories(mMailServer / "mailboxes");
  mApartment.Enter();
}

void DirectoryWorld::TearDown() {
  mApartment.Shutdown();
  mApartment.Leave();
  std::filesystem::remove_all(mRoot);
}

void DirectoryWorld::RegisterServer(const std::string& server, const std::string& directory) {
  auto store = mapi::ProfileStore::Default();
  ASSERT_TRUE(store.ok());
  std::string address = "maildir:" + mMailServer.string();
  if (!directory.empty()) address += ";directory=" + directory;
  auto added = cli::tools::AddMailServer(*store, server, address);
  ASSERT_TRUE(added.ok()) << added.error().description;
}

void DirectoryWorld::AddMailbox(const std::string& account) {
  auto made = cli::tools::MakeMaildir(mMailServer / "mailboxes" / account);
  ASSERT_TRUE(made.ok()) << made.error().description;
}

std::vector<std::string> DirectoryWorld::LogLines() const {
  std::ifstream in(mRoot / "home" / "Documents" / "Vantora" / "vanlog.log", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    size_t tab = line.find('\t');
    lines.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    at = end + 2;
  }
  return lines;
}

void DirectoryWorld::ClearLog() const {
  std::filesystem::remove(mRoot / "home" / "Documents" / "Vantora" / "vanlog.log");
}

}  // namespace vnex::directory::testing
