#include "tests/scan/pst_scan_fixture.h"

#include "tests/mapi/pst/pst_test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>

#include "mapi/entry_id.h"
#include "mapi/pst_provider/pst_provider.h"

namespace vnex::scan::testing {

namespace fs = std::filesystem;

namespace {

std::string WithoutSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

struct PffFolder {
  uint32_t parent = 0;
  std::string name, dir;
  int64_t items = 0, attachments = 0;
  std::vector<uint32_t> children;
};

}  // namespace

bool ToolAvailable(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

uint32_t NidOfId(const std::string& id) {
  auto bytes = mapi::EntryIdFromText(id);
  if (!bytes || bytes->size() < 4) return 0;
  const auto& b = *bytes;
  size_t n = b.size();
  return uint32_t{b[n - 4]} | uint32_t{b[n - 3]} << 8 | uint32_t{b[n - 2]} << 16 | uint32_t{b[n - 1]} << 24;
}

std::optional<std::map<std::string, ExpectedFolder>> PffexportView(const std::string& pstPath, uint32_t ipmNid,
                                                                   const std::string& rootPath) {
  char tmpl[] = "/tmp/vnex-pffexport-XXXXXX";
  if (!::mkdtemp(tmpl)) return std::nullopt;
  const std::string dir = tmpl;
  struct Cleanup {
    std::string d;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } cleanup{dir};
  const std::string log = dir + "/export.log";
  // Run inside dir so that the log's paths are relative to it.
  if (pst::testing::RunTool({"pffexport", "-q", "-m", "items", "-f", "text", "-l", log, "-t", dir + "/x", pstPath}, dir + "/out.txt") != 0)
    return std::nullopt;

  std::map<uint32_t, PffFolder> folders;
  std::map<std::string, uint32_t> byDir;  // export directory to folder node id
  static const std::regex kFolder(R"(^Processing folder: \d+ \(identifier: (\d+)\) in path: (.*)$)");
  static const std::regex kName(R"(^Saving folder with name: (.*) as: (.*)$)");
  static const std::regex kItem(R"(^Processing [a-z ]+: \d+ \(identifier: \d+\) in path: (.*)$)");
  static const std::regex kCreated(R"(^Created directory: (.*)\.$)");
  static const std::regex kSkipped(R"(^Skipped export of item: )");
  std::ifstream in(log);
  std::string line;
  std::smatch m;
  uint32_t folderPending = 0;  // the folder whose name line is due
  std::string folderPath;
  uint32_t current = 0;        // the folder whose items are being exported
  bool itemDirDue = false;
  std::vector<std::pair<uint32_t, std::string>> itemDirs;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, kFolder)) {
      folderPending = static_cast<uint32_t>(std::stoul(m[1]));
      folderPath = WithoutSlash(m[2]);
      itemDirDue = false;
    } else if (folderPending != 0 && std::regex_match(line, m, kName)) {
      PffFolder& f = folders[folderPending];
      f.name = m[1];
      f.dir = folderPath + "/" + m[2].str();
      auto parent = byDir.find(folderPath);
      f.parent = parent == byDir.end() ? 0 : parent->second;
      if (f.parent) folders[f.parent].children.push_back(folderPending);
      byDir[f.dir] = folderPending;
      current = folderPending;
      folderPending = 0;
    } else if (std::regex_match(line, m, kItem)) {
      itemDirDue = false;
      std::string where = WithoutSlash(m[1]);
      if (where.find("/Attachments") != std::string::npos) continue;  // a message inside an attachment
      auto f = byDir.find(where);
      if (f == byDir.end()) continue;
      current = f->second;
      ++folders[current].items;
      itemDirDue = true;
    } else if (itemDirDue && std::regex_match(line, m, kCreated)) {
      itemDirs.emplace_back(current, m[1]);
      itemDirDue = false;
    } else if (std::regex_search(line, kSkipped)) {
      if (current) ++folders[current].items;
    }
  }
  // An item's attachments are the entries of its Attachments directory.
  for (const auto& [nid, itemDir] : itemDirs) {
    std::error_code ec;
    fs::path att = fs::path(itemDir) / "Attachments";
    if (!itemDir.starts_with("/")) att = fs::path(dir) / att;
    for (auto it = fs::directory_iterator(att, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      ++folders[nid].attachments;
  }
  if (!folders.count(ipmNid)) return std::nullopt;
  std::map<std::string, ExpectedFolder> view;
  std::function<void(uint32_t, const std::string&)> add = [&](uint32_t nid, const std::string& path) {
    for (uint32_t c : folders[nid].children) {
      const PffFolder& f = folders[c];
      if (f.name == "Contacts" || f.name == "Calendar" || f.name == "Tasks") continue;
      std::string p = path + f.name + "\\";
      view[p] = ExpectedFolder{f.items, f.attachments};
      add(c, p);
    }
  };
  add(ipmNid, rootPath);
  return view;
}

std::map<std::string, ExpectedFolder> ScannedView(const Recorder& recorder) {
  std::map<std::string, ExpectedFolder> view;
  for (const auto& e : recorder.folders)
    view[e.path] = ExpectedFolder{e.cntMsgs.scaled / automation::Currency::kScale,
                                  e.cntFiles.scaled / automation::Currency::kScale};
  return view;
}

namespace {

class RenamedFolder : public mapi::Folder {
 public:
  RenamedFolder(std::shared_ptr<mapi::Folder> inner, std::string name) : mInner(std::move(inner)), mName(std::move(name)) {}
  Result<std::string> Id() override { return mInner->Id(); }
  Result<std::string> Name() override { return mName; }
  Result<mapi::FolderList> Folders() override { return mInner->Folders(); }
  Result<mapi::MessageList> Messages() override { return mInner->Messages(); }
  Result<std::shared_ptr<mapi::Store>> Store() override { return mInner->Store(); }
  Result<std::shared_ptr<mapi::PropertySource>> MapiObject() override { return mInner->MapiObject(); }
 private:
  std::shared_ptr<mapi::Folder> mInner;
  std::string mName;
};

class RenamedRootStore : public mapi::Store {
 public:
  RenamedRootStore(std::shared_ptr<mapi::Store> inner, std::string name) : mInner(std::move(inner)), mName(std::move(name)) {}
  Result<int32_t> AttributeCode() override { return mInner->AttributeCode(); }
  Result<std::string> Id() override { return mInner->Id(); }
  Result<std::string> Name() override { return mInner->Name(); }
  Result<std::shared_ptr<mapi::Folder>> RootFolder() override {
    auto root = mInner->RootFolder();
    if (!root) return root.error();
    return std::shared_ptr<mapi::Folder>(std::make_shared<RenamedFolder>(*root, mName));
  }
  Result<std::shared_ptr<mapi::AddressEntry>> Owner() override { return mInner->Owner(); }
  Result<std::shared_ptr<mapi::PropertySource>> MapiObject() override { return mInner->MapiObject(); }
  Result<std::shared_ptr<mapi::Message>> MessageById(const std::string& id) override { return mInner->MessageById(id); }
 private:
  std::shared_ptr<mapi::Store> mInner;
  std::string mName;
};

class RenamingProvider : public mapi::Provider {
 public:
  explicit RenamingProvider(std::string name) : mInner(mapi::pst_provider::CreatePstProvider()), mName(std::move(name)) {}
  std::string_view Scheme() const override { return mInner->Scheme(); }
  Result<std::vector<std::shared_ptr<mapi::Store>>> OpenMailbox(std::string_view l, const std::string& a,
                                                                const std::string& s) override {
    return mInner->OpenMailbox(l, a, s);
  }
  bool HandlesService(std::string_view n) const override { return mInner->HandlesService(n); }
  Result<std::vector<std::shared_ptr<mapi::Store>>> OpenService(const mapi::ServiceRecord& service) override {
    auto stores = mInner->OpenService(service);
    if (!stores) return stores.error();
    for (auto& s : *stores) s = std::make_shared<RenamedRootStore>(s, mName);
    return stores;
  }
  Result<std::shared_ptr<mapi::AddressList>> OpenAddressList(std::string_view l, const std::string& s) override {
    return mInner->OpenAddressList(l, s);
  }
 private:
  std::shared_ptr<mapi::Provider> mInner;
  std::string mName;
};

}  // namespace

std::shared_ptr<mapi::Provider> RenamedRootPstProvider(std::string rootName) {
  return std::make_shared<RenamingProvider>(std::move(rootName));
}

std::string PstScanWorld::ScanPst(const std::string& path, std::string displayPath, int16_t level) {
  mFolder->ScanPST(path, displayPath, automation::Currency{}, level);
  return displayPath;
}

std::string PstScanWorld::BuildPst(const std::string& name, const std::function<void(pst::PstBuilder&)>& build) {
  std::string path = (mRoot / name).string();
  auto b = pst::PstBuilder::Create(path);
  EXPECT_TRUE(b.ok()) << b.error().description;
  if (!b) return path;
  build(**b);
  auto done = (*b)->Finish();
  EXPECT_TRUE(done.ok()) << done.error().description;
  return path;
}

pst::BuildMessage PstScanWorld::Msg(const std::string& subject, std::vector<std::pair<std::string, size_t>> attachments,
                                    uint32_t seconds) {
  pst::BuildMessage m;
  m.subject = subject;
  m.senderName = "Ann Example";
  m.senderEmail = "ann@example.org";
  m.body = "Hello.";
  m.creationTime = 133486272000000000ull + uint64_t{seconds} * 10000000ull;
  m.modificationTime = m.creationTime + 600ull * 10000000ull;
  m.deliveryTime = m.creationTime;
  for (auto& [name, size] : attachments) m.attachments.push_back({name, std::string(size, 'a'), "", nullptr});
  return m;
}

}  // namespace vnex::scan::testing
