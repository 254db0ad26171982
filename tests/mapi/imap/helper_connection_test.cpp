// A scan reads a folder's listing and windows on a spare connection of the
// logon. When that connection breaks partway (closed in the middle of an
// answer, or silent), the scan must still give every record as one
// connection gives it: what the spare one did not deliver is read on the
// first.
#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "mapi/imap/imap_objects.h"
#include "mapi/mapi_utils.h"
#include "mapi/property_tags.h"
#include "tests/mapi/imap/cutting_proxy.h"
#include "tests/mapi/imap/imap_fixture.h"

namespace vnex::mapi::imap::test {
namespace {

// subject, size, and each attachment's file name, size and record key.
using Record = std::tuple<std::string, int32_t, std::vector<std::tuple<std::string, int32_t, std::string>>>;

// The records of the INBOX of "parts" through `location`; with `helperFirst`
// the logon's spare connection is made before the folder is read, so that
// it reads the folder.
Result<std::vector<Record>> Records(const std::string& location, bool helperFirst) {
  auto stores = OpenImap(location, "parts");
  if (!stores) return stores.error();
  if (helperFirst) {
    auto store = std::dynamic_pointer_cast<ImapStore>((*stores)[0]);
    if (!store) return MakeError("not an IMAP store");
    bool ready = false;
    for (int i = 0; i < 200 && !ready; ++i) {
      ScanPrefetch* ahead = store->session().Prefetch();
      ready = ahead && ahead->Ready() == 1;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!ready) return MakeError("the second connection was never made");
  }
  auto top = (*(*stores)[0]->RootFolder())->Folders()->Item(1);
  if (!top) return top.error();
  auto inbox = (*(*top)->Folders()).Item(1);
  if (!inbox) return inbox.error();
  auto messages = (*inbox)->Messages();
  if (!messages) return messages.error();
  MAPIUtils utils;
  std::vector<Record> out;
  for (auto m : *messages) {
    if (!m) return m.error();
    auto atts = (*m)->Attachments();
    if (!atts) return atts.error();
    Record r{*(*m)->Subject(), *(*m)->Size(), {}};
    for (auto a : *atts) {
      if (!a) return a.error();
      auto key = utils.HrGetOneProp(*(*a)->MapiObject(), PR_RECORD_KEY);
      if (!key) return key.error();
      const auto& b = key->AsBytes();
      std::get<2>(r).emplace_back(*(*a)->FileName(), *(*a)->Size(), std::string(b.begin(), b.end()));
    }
    out.push_back(std::move(r));
  }
  return out;
}

TEST(ImapHelperConnection, ASecondConnectionThatBreaksLosesNoRecord) {
  Fixture* fx = TheFixture();
  ASSERT_NE(fx, nullptr);
  auto expected = Records(fx->PlainLocation(";connections=1"), false);
  ASSERT_TRUE(expected.ok()) << expected.error().description;
  ASSERT_EQ(expected->size(), static_cast<size_t>(Fixture::kPartsMessages));
  size_t attachments = 0;
  for (const auto& r : *expected) attachments += std::get<2>(r).size();
  ASSERT_EQ(attachments, static_cast<size_t>(Fixture::kPartsMessages * 3 / 2));

  struct Case {
    const char* what;
    const char* trigger;
    size_t after;
    bool hang;
  };
  const Case cases[] = {
      {"closed at its EXAMINE", "EXAMINE", 0, false},
      {"closed before its first part answer", "BODY.PEEK[", 0, false},
      {"closed inside its first part answer", "BODY.PEEK[", 3000, false},
      {"closed in a later part answer", "BODY.PEEK[", 40000, false},
      {"silent inside its first part answer", "BODY.PEEK[", 3000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CuttingProxy proxy(fx->dovecot->port(), 2, c.trigger, c.after, c.hang);
    auto got = Records("//127.0.0.1:" + std::to_string(proxy.port()) + ";tls=off;admin=admin;timeout=2;connections=2", true);
    EXPECT_TRUE(proxy.Cut());
    ASSERT_TRUE(got.ok()) << got.error().description;
    EXPECT_EQ(*got, *expected);
  }
}

}  // namespace
}  // namespace vnex::mapi::imap::test
