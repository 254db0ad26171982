#include "tests/mapi/imap/imap_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "mapi/imap/imap_provider.h"
#include "mapi/mapi_utils.h"
#include "mapi/property_tags.h"
#include "mapi/maildir/maildir_provider.h"
#include "mapi/profile_store.h"
#include "client/cli/tools/sample_server.h"

namespace vnex::mapi::imap::test {

namespace fs = std::filesystem;

namespace {
std::unique_ptr<Fixture> gFixture;
}

Fixture* TheFixture() { return gFixture.get(); }

std::string Fixture::PlainLocation(const std::string& extra) const {
  return "//127.0.0.1:" + std::to_string(dovecot->port()) + ";tls=off;admin=admin;timeout=10" + extra;
}

namespace {
// Message `n` of the user "parts": one text attachment, or two for odd n.
std::string PartsMessage(int n) {
  std::string s = "From: Parts <parts@example.org>\nTo: parts@example.org\nSubject: parts " + std::to_string(n) +
                  "\nMessage-ID: <parts-" + std::to_string(n) + "@example.org>\nDate: Fri, 02 Oct 2026 01:02:55 +0000\n"
                  "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"p\"\n\n--p\nContent-Type: text/plain\n\nbody " +
                  std::to_string(n) + "\n";
  for (int a = 0; a < 1 + n % 2; ++a) {
    std::string name = std::to_string(n) + (a ? "-b.csv" : "-a.txt");
    s += "--p\nContent-Type: text/plain; name=\"" + name + "\"\nContent-Disposition: attachment; filename=\"" + name +
         "\"\n\n";
    for (int line = 0; line < 4 + n % 7 + a; ++line) s += "line " + std::to_string(line) + " of " + name + "\n";
  }
  return s + "--p--\n";
}
}  // namespace

void Environment::SetUp() {
  auto f = std::make_unique<Fixture>();
  std::string tmpl = (fs::temp_directory_path() / "vnex-imap-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  f->dir = tmpl;
  ::chmod(f->dir.c_str(), 0755);  // Dovecot's mail processes run as another user when we are root
  fs::create_directories(f->dir / "cfg/vnexchange");
  fs::create_directories(f->dir / "state");
  ::setenv("XDG_CONFIG_HOME", (f->dir / "cfg").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (f->dir / "state").c_str(), 1);
  {
    std::ofstream creds(f->dir / "cfg/vnexchange/credentials");
    creds << "# host user secret\n127.0.0.1 admin masterpw\n127.0.0.1 actions env:VNEX_TEST_ACTIONS_PW\n";
  }
  ::chmod((f->dir / "cfg/vnexchange/credentials").c_str(), 0600);
  ::setenv("VNEX_TEST_ACTIONS_PW", "actionspw", 1);

  ProfileStore profiles(f->dir / "profiles.json");
  f->tree = f->dir / "srv";
  auto summary = cli::tools::WriteSampleServer(f->tree, "SAMPLE", profiles);
  ASSERT_TRUE(summary.ok()) << summary.error().description;
  auto accounts = maildir::ListAccounts(f->tree);
  ASSERT_TRUE(accounts.ok());
  f->accounts = *accounts;
  f->actionsMaildir = f->dir / "actions-mail";
  for (const char* s : {"cur", "new", "tmp"}) fs::create_directories(f->actionsMaildir / s);
  const fs::path parts = f->dir / "parts-mail";
  for (const char* s : {"cur", "new", "tmp"}) fs::create_directories(parts / s);
  for (int n = 1; n <= Fixture::kPartsMessages; ++n) {
    std::ofstream(parts / "cur" / ("1790000000.M" + std::to_string(n) + "P1.vnex:2,S")) << PartsMessage(n);
  }

  vnex::testing::DovecotOptions options;
  options.tree = f->tree;
  options.accounts = f->accounts;
  options.extraUsers = {{"actions", f->actionsMaildir}, {"parts", parts}};
  auto dovecot = vnex::testing::DovecotServer::Start(options);
  ASSERT_TRUE(dovecot.ok()) << dovecot.error().description;
  f->dovecot = std::move(*dovecot);
  gFixture = std::move(f);
}

void Environment::TearDown() {
  if (!gFixture) return;
  fs::path dir = gFixture->dir;
  gFixture.reset();  // stops Dovecot first
  std::error_code ec;
  fs::remove_all(dir, ec);
}

std::shared_ptr<Folder> ChildNamed(const std::shared_ptr<Folder>& folder, const std::string& name) {
  auto list = folder->Folders();
  if (!list) return nullptr;
  for (auto c : *list) {
    if (c && *(*c)->Name() == name) return *c;
  }
  return nullptr;
}

Result<std::vector<std::shared_ptr<Store>>> OpenImap(const std::string& location, const std::string& account) {
  return CreateImapProvider()->OpenMailbox(location, account, "IMAP1");
}

// The bytes at the descriptor's owner offset.
void WalkStore(const std::shared_ptr<Store>& store, const StoreWalk& visit) {
  MAPIUtils utils;
  std::function<void(const std::shared_ptr<Folder>&, const std::string&)> walk = [&](const std::shared_ptr<Folder>& f,
                                                                                      const std::string& path) {
    if (visit.folder) visit.folder(*f, path);
    auto list = f->Messages();
    EXPECT_TRUE(list.ok()) << path << ": " << (list.ok() ? "" : list.error().description);
    if (list.ok()) {
      if (visit.listed) visit.listed(list->Count());
      for (auto m : *list) {
        EXPECT_TRUE(m.ok()) << path << ": " << (m.ok() ? "" : m.error().description);
        if (!m.ok()) continue;
        if (visit.message) visit.message(**m);
        auto atts = (*m)->Attachments();
        EXPECT_TRUE(atts.ok()) << path << ": " << (atts.ok() ? "" : atts.error().description);
        if (!atts.ok()) continue;
        for (auto a : *atts) {
          auto key = utils.HrGetOneProp(*(*a)->MapiObject(), PR_RECORD_KEY);
          if (visit.attachment) visit.attachment(**a, key->AsBytes());
        }
      }
    }
    auto children = f->Folders();
    EXPECT_TRUE(children.ok());
    if (!children.ok()) return;
    for (auto c : *children) walk(*c, path + "\\" + *(*c)->Name());
  };
  walk(*store->RootFolder(), "");
}

std::string OwnerSid(const std::shared_ptr<Folder>& folder) {
  MAPIUtils utils;
  auto v = utils.HrGetOneProp(*folder->MapiObject(), PR_NT_SECURITY_DESCRIPTOR);
  if (!v.ok() || v->IsEmpty()) return {};
  const auto& b = v->AsBytes();
  const size_t sd = 8;  // the header before the descriptor
  if (b.size() < sd + 20) return {};
  size_t owner = sd + (b[sd + 4] | b[sd + 5] << 8 | b[sd + 6] << 16 | static_cast<size_t>(b[sd + 7]) << 24);
  if (owner + 8 > b.size()) return {};
  size_t length = 8 + 4 * static_cast<size_t>(b[owner + 1]);
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(owner), b.begin() + static_cast<std::ptrdiff_t>(owner + length));
}

std::string KeyOf(const std::shared_ptr<Attachment>& attachment) {
  MAPIUtils utils;
  auto k = utils.HrGetOneProp(*attachment->MapiObject(), PR_RECORD_KEY);
  if (!k) return {};
  const auto& b = k->AsBytes();
  return std::string(b.begin(), b.end());
}

Result<void> ActOnAttachment(const std::string& location, const std::string& account, const std::string& id,
                             const std::string& key, Action action, const fs::path& dest) {
  auto stores = OpenImap(location, account);
  if (!stores) return stores.error();
  auto message = (*stores)[0]->MessageById(id);
  if (!message) return message.error();
  auto list = (*message)->Attachments();
  if (!list) return list.error();
  std::shared_ptr<Attachment> found;
  for (auto a : *list) {
    if (KeyOf(*a) == key) found = *a;
  }
  if (!found) return MakeError("File attachment not found in message.");
  if (action != Action::Delete) {
    if (auto w = found->WriteToFile(dest.string()); !w) return w;
  }
  if (action == Action::Copy) return Ok();
  std::string name = *found->FileName();
  if (auto d = found->Delete(); !d) return d;
  if (action == Action::Archive) {
    if (auto r = list->Add(dest.string(), ATTACH_BY_REFERENCE); !r) return r.error();
  } else {
    if (auto t = (*message)->SetText(*(*message)->Text() + " [attachment \"" + name + "\" deleted]"); !t) return t;
  }
  return (*message)->Save();
}

}  // namespace vnex::mapi::imap::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new vnex::mapi::imap::test::Environment);
  return RUN_ALL_TESTS();
}
