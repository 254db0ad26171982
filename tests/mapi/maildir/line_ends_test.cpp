// Messages stored with CRLF line ends: an action on one attachment keeps the
// file's line ends and every byte of the parts it does not touch, and the
// record keys (and so the UIDs a scan handed out) are those of the LF copy.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "mapi/mapi_utils.h"
#include "mapi/property_tags.h"
#include "tests/file_bytes.h"
#include "tests/mapi/maildir/maildir_fixture.h"

namespace vnex::mapi::maildir {
namespace {

using namespace test;
namespace fs = std::filesystem;

std::string Part(const std::string& name, const std::string& type, const std::string& body) {
  return "--outer\n"
         "Content-Type: " + type + "; name=\"" + name + "\"\n"
         "Content-Disposition: attachment;\n filename=\"" + name + "\"\n"
         "Content-Transfer-Encoding: base64\n"
         "\n" + body;
}

// Three attachments; `bigLines` lines of base64 in the second make the file
// large enough (over 1 MiB) to be parsed from disk instead of memory.
std::string ThreeAttachments(int bigLines) {
  std::string big;
  for (int i = 0; i < bigLines; ++i) big += std::string(75, static_cast<char>('A' + i % 26)) + "Q\n";
  big += "ZZZZ\n";
  return "From: Ann <ann@example.org>\n"
         "Subject: Three\n"
         " folded\n"
         "MIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"outer\"\n"
         "\n"
         "This is a multi-part message.\n"
         "--outer\n"
         "Content-Type: text/plain; charset=UTF-8\n"
         "\n"
         "Hello,\n"
         "three files.\n" +
         Part("a.bin", "application/octet-stream", "AAECAwQF\nBgcICQoL\n") +
         Part("big.zip", "application/zip", big) +
         Part("c.pdf", "application/pdf", "JVBERi0xLjQKJcfs\n") +
         "--outer--\n"
         "epilogue line 1\n"
         "epilogue line 2\n";
}

std::string Crlf(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class CrlfMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    mBox = mDir.path() / "srv/mailboxes/jdoe";
    MakeMaildirAt(mBox);
  }
  std::shared_ptr<Message> Put(const std::string& text) {
    fs::remove_all(mBox / "cur");
    fs::create_directories(mBox / "cur");
    mFile = mBox / "cur/1700000000.M1P1.host:2,S";
    WriteFileAt(mFile, text, 1700000000);
    return Reread();
  }
  std::shared_ptr<Message> Reread() {
    mStores = Logon(mDir.path() / "srv", "jdoe");
    auto messages = MessagesOf(Child(Top(mStores.at(0)), "Inbox"));
    EXPECT_EQ(messages.size(), 1u);
    return messages.empty() ? nullptr : messages[0];
  }
  // File name -> record key, in MIME order.
  static std::vector<std::pair<std::string, std::string>> Keys(const std::shared_ptr<Message>& m) {
    MAPIUtils utils;
    std::vector<std::pair<std::string, std::string>> out;
    for (auto a : *m->Attachments()) {
      auto k = utils.HrGetOneProp(*(*a)->MapiObject(), PR_RECORD_KEY);
      const auto& b = k->AsBytes();
      out.emplace_back(*(*a)->FileName(), std::string(b.begin(), b.end()));
    }
    return out;
  }
  TempDir mDir;
  fs::path mBox, mFile;
  std::vector<std::shared_ptr<Store>> mStores;
};

TEST_F(CrlfMessages, LfAndCrlfCopiesGiveTheSameKeysAndLfKeysStayAsTheyWere) {
  // The keys of the LF copies as they were before CRLF files were read in
  // their LF form (FNV-1a of type, name, Content-ID, encoding, length and
  // content edges): UIDs of LF messages handed out earlier still hold.
  const std::map<int, std::string> bigKeys = {
      {3, "6D4095603507553F"}, {60, "3229FFE36F5EE590"}, {14000, "E00F5B07FDEE3DA3"}};
  for (auto [bigLines, bigKey] : bigKeys) {  // one edge, both edges, parsed from disk
    SCOPED_TRACE(bigLines);
    auto lf = Keys(Put(ThreeAttachments(bigLines)));
    auto crlf = Keys(Put(Crlf(ThreeAttachments(bigLines))));
    ASSERT_EQ(lf.size(), 3u);
    EXPECT_EQ(lf, crlf);
    EXPECT_EQ(lf[0].second, std::string("MD") + "1EF0581ED8B272EF" + '\0');
    EXPECT_EQ(lf[1].second, "MD" + bigKey + '\0');
    EXPECT_EQ(lf[2].second, std::string("MD") + "A08FD13E1007093A" + '\0');
  }
}

TEST_F(CrlfMessages, AnActionKeepsLineEndsUntouchedPartsAndTheOtherKeys) {
  const std::string original = Crlf(ThreeAttachments(14000));
  // The bytes of each part as stored, boundary line to boundary line.
  auto partBytes = [](const std::string& text, const std::string& name) {
    size_t at = text.find("name=\"" + name + "\"");
    size_t begin = text.rfind("--outer\r\n", at);
    size_t end = text.find("\r\n--outer", at);
    return text.substr(begin, end - begin);
  };
  struct Action {
    const char* name;
    std::function<void(const std::shared_ptr<Message>&, AttachmentList&)> run;
  };
  const std::vector<Action> actions = {
      {"delete", [](auto& m, auto& list) {
         ASSERT_TRUE((*list.Item(2))->Delete().ok());
         ASSERT_TRUE(m->SetText(*m->Text() + "\n[big.zip was removed]").ok());
       }},
      {"archive", [](auto&, auto& list) {
         ASSERT_TRUE((*list.Item(2))->Delete().ok());
         ASSERT_TRUE(list.Add("/srv/archive/big.zip", ATTACH_BY_REFERENCE).ok());
       }},
  };
  for (const auto& action : actions) {
    SCOPED_TRACE(action.name);
    auto m = Put(original);
    std::string id = *m->Id();
    auto before = Keys(m);
    ASSERT_EQ(before.size(), 3u);
    auto list = *m->Attachments();
    action.run(m, list);
    ASSERT_TRUE(m->Save().ok());

    std::string after = vnex::testing::FileBytes(mFile);
    // Every line still ends in CRLF.
    for (size_t i = after.find('\n'); i != std::string::npos; i = after.find('\n', i + 1)) {
      ASSERT_TRUE(i > 0 && after[i - 1] == '\r') << "bare LF at byte " << i;
    }
    EXPECT_TRUE(after.ends_with("epilogue line 1\r\nepilogue line 2\r\n"));
    for (const char* kept : {"a.bin", "c.pdf"}) EXPECT_EQ(partBytes(after, kept), partBytes(original, kept)) << kept;
    EXPECT_EQ(after.substr(0, after.find("--outer")), original.substr(0, original.find("--outer")));
    EXPECT_EQ(after.find("big.zip\"\r\nContent-Transfer-Encoding"), std::string::npos);

    // The UIDs of the others (message identifier + record key) still name them.
    auto again = Reread();
    EXPECT_EQ(*again->Id(), id);
    auto keys = Keys(again);
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys[0], before[0]);
    EXPECT_EQ(keys[1], before[2]);
  }
}

}  // namespace
}  // namespace vnex::mapi::maildir
