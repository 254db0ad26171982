// The PST store provider over files the builder writes: the store, the
// folder tree, messages and attachments as the session library shows them.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "mapi/entry_id.h"
#include "mapi/property_tags.h"
#include "mapi/profile_store.h"
#include "mapi/provider.h"
#include "mapi/pst/builder/pst_builder.h"
#include "mapi/pst/messaging/pst_file.h"
#include "mapi/pst_provider/pst_provider.h"
#include "mapi/session.h"
#include "tests/mapi/temp_dir.h"

using namespace vnex;
using namespace vnex::mapi;
using automation::OleDate;
using automation::Variant;

namespace {

// Builds a small PST in a temporary directory for the fixture tests, opens it through the provider
// and compares the store, folder, message and attachment objects with what was put in. The open
// store, its path and its directory are kept side by side, so a test can set live objects against
// the file's raw bytes or against a second store opened on the same path. Tests that change
// something edit a message's objects, call Save, then list the Inbox again to see what reached the
// file. Two further tests reach the file by a profile logon and by the provider's service call.
uint64_t Filetime(uint32_t seconds) { return 133486272000000000ull + uint64_t{seconds} * 10000000ull; }

// The attachment key of a record key: every byte but the last in hex without
// leading zeros (the text the scan puts into a UID).
std::string KeyText(const automation::Bytes& key) {
  // Joining unpadded digits can merge different keys: bytes 01 23 and bytes 12 03 both give "123".
  // Keys that differ only in the dropped last byte also come out equal, so being unique as text
  // asks more than being unique as bytes.
  std::string text;
  char buf[4];
  // Written as i + 1 < size because size() - 1 would wrap round for an empty key; here an empty
  // key gives an empty text.
  for (size_t i = 0; i + 1 < key.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%X", key[i]);
    text += buf;
  }
  return text;
}

std::string ReadAll(const std::filesystem::path& p) {
  // Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened
  // reads as an empty string, with no error.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool IsEntryIdText(const std::string& id) {
  // 48 digits are 24 bytes: four of flags, sixteen of the store's record key and four of the node
  // id. Lower-case hex is refused too.
  return id.size() == 48 && id.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// The length is given because the bytes contain zeros; a string made from the bare literal would
// stop at the first one.
const std::string kFolderSd("\x01\x00\x04\x80\x14\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                            "\x01\x01\x00\x00\x00\x00\x00\x05\x12\x00\x00\x00", 32);
// Differs from the folder's descriptor in a single byte, so a test notices when the one is
// returned for the other.
const std::string kMessageSd("\x01\x00\x04\x80\x14\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                             "\x01\x01\x00\x00\x00\x00\x00\x05\x20\x00\x00\x00", 32);

// PR_NT_SECURITY_DESCRIPTOR as a file stores it: Outlook's 8-byte header, then the descriptor.
automation::Bytes Stored(const std::string& descriptor) {
  // The expected value comes from the same helper that forms the property, so a comparison shows
  // that the bytes come back unchanged but says nothing about the header's contents.
  std::string s = pst::SecurityDescriptorProperty(descriptor);
  return automation::Bytes(s.begin(), s.end());
}

// The test framework makes a new fixture object for each test, so every test gets its own
// directory and file, and edits saved by one are not seen by the next.
class PstProviderTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp, and the framework then skips the test body, so the tests can
  // use mStore without checking it. Finish has to come before OpenPstStore, which reads the
  // completed file.
  void SetUp() override {
    mPath = (mDir.path() / "built.pst").string();
    auto b = pst::PstBuilder::Create(mPath);
    ASSERT_TRUE(b.ok()) << b.error().description;
    pst::BuildFolderProps props;
    // Times are counted in steps of 100 nanoseconds, so Filetime(10) lies 10 * 10000000 =
    // 100000000 steps after the base, which is ten seconds.
    props.creationTime = Filetime(10);
    props.modificationTime = Filetime(20);
    props.securityDescriptor = kFolderSd;
    auto inbox = (*b)->AddFolder((*b)->ipmSubtree(), "Inbox", props);
    ASSERT_TRUE(inbox.ok());
    // Gets no properties on purpose: a later test reads this folder's security descriptor and
    // expects Empty.
    auto projects = (*b)->AddFolder((*b)->ipmSubtree(), "Projects");
    ASSERT_TRUE(projects.ok());
    ASSERT_TRUE((*b)->AddFolder(*projects, "2025").ok());

    pst::BuildMessage full;
    full.subject = "Quarterly";
    full.senderName = "Ann Example";
    full.senderEmail = "ann@example.org";
    full.body = "Numbers attached.";
    // The three times differ, so a delivery time of 150 shown as created or modified would be
    // caught.
    full.creationTime = Filetime(100);
    full.modificationTime = Filetime(200);
    full.deliveryTime = Filetime(150);
    full.securityDescriptor = kMessageSd;
    // The names cover several dots, a leading dot, a trailing dot and no name at all. The data
    // repeats the first character of the name, with 'z' for the empty name: 300 times 'r', 10
    // times '.', 5 times 'a' and one 'z'. Sizes and contents all differ, so swapped attachments
    // show up.
    for (auto [name, size] : {std::pair{"report.final.PDF", 300}, {".profile", 10}, {"archive.", 5}, {"", 1}})
      full.attachments.push_back({name, std::string(static_cast<size_t>(size), name[0] ? name[0] : 'z'), "", nullptr});
    ASSERT_TRUE((*b)->AddMessage(*inbox, full).ok());

    pst::BuildMessage bare;  // no sender, no creation or modification time, unread
    bare.senderEmail = "";
    bare.deliveryTime = Filetime(300);
    bare.flags = 0;
    ASSERT_TRUE((*b)->AddMessage(*inbox, bare).ok());
    ASSERT_TRUE((*b)->Finish().ok());

    auto store = pst_provider::OpenPstStore(mPath);
    ASSERT_TRUE(store.ok()) << store.error().description;
    mStore = *store;
  }

  // Looks at direct subfolders only and compares names exactly; the first match wins. Null means
  // that the listing failed or that no such folder exists, so callers who expect the folder may
  // dereference the result at once.
  std::shared_ptr<Folder> Child(Folder& parent, const std::string& name) {
    auto list = parent.Folders();
    if (!list) return nullptr;
    for (auto item : *list)
      if (item && *(*item)->Name() == name) return *item;
    return nullptr;
  }

  // Walks down from the root on every call, which lets a test look at a message again after a Save
  // through a new listing. Indexes start at 1: 1 is "Quarterly", 2 is the bare message. A missing
  // Inbox, listing or item gives null.
  std::shared_ptr<Message> InboxMessage(int32_t index) {
    auto root = mStore->RootFolder();
    auto inbox = Child(**root, "Inbox");
    if (!inbox) return nullptr;
    auto msgs = inbox->Messages();
    if (!msgs) return nullptr;
    auto m = msgs->Item(index);
    return m ? *m : nullptr;
  }

  // Members are destroyed in reverse order, so mStore gives up its store before the directory
  // object goes. Keep mDir first.
  test::TempDir mDir;
  std::string mPath;
  std::shared_ptr<Store> mStore;
};

TEST_F(PstProviderTest, TheFileIsOneUnicodeStoreRootedAtTheTopOfPersonalFolders) {
  EXPECT_EQ(*mStore->AttributeCode(), kStorePstUnicode);
  EXPECT_EQ(*mStore->Name(), "Personal Folders");
  EXPECT_TRUE(IsEntryIdText(*mStore->Id())) << *mStore->Id();
  EXPECT_EQ(*(*mStore->Owner())->Name(), "Personal Folders");
  auto root = mStore->RootFolder();
  ASSERT_TRUE(root.ok()) << root.error().description;
  EXPECT_EQ(*(*root)->Name(), "Top of Personal Folders");
  // A set, so the test does not depend on the order of the listing. "Deleted Items" was not added
  // by SetUp but comes with the builder's file, and "2025" must be absent because it lies one
  // level down.
  std::set<std::string> names;
  // The result gets a name before the loop: a temporary dereferenced in the loop header could be
  // destroyed before the first pass.
  auto top = (*root)->Folders();
  for (auto f : *top) names.insert(*(*f)->Name());
  EXPECT_EQ(names, (std::set<std::string>{"Deleted Items", "Inbox", "Projects"}));
  auto projects = Child(**root, "Projects");
  ASSERT_TRUE(projects);
  auto below = projects->Folders();
  ASSERT_EQ(below->Count(), 1);
  EXPECT_EQ(*(*below->Item(1))->Name(), "2025");
  EXPECT_EQ((*(*below->Item(1))->Folders()).Count(), 0);

  // The store's size is what its messages take.
  int64_t total = 0;
  // SetUp puts messages into the Inbox alone, so their sum stands for the whole store.
  auto inbox = Child(**root, "Inbox");
  auto messages = inbox->Messages();
  for (auto m : *messages) total += *(*m)->Size();
  // Without this check, sizes that all read as 0 would pass the comparison below.
  EXPECT_GT(total, 0);
  auto size = (*mStore->MapiObject())->GetProperty(PR_MESSAGE_SIZE);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size->AsI4(), total);
}

TEST_F(PstProviderTest, FolderIdsAreDistinctEntryIdsAndFoldersShowTheirOwnProperties) {
  auto root = *mStore->RootFolder();
  std::set<std::string> ids = {*root->Id()};
  // Walks the tree with a stack of folders still to visit. The root's id is entered beforehand, so
  // a child that repeats it fails the insert like any other duplicate.
  std::vector<std::shared_ptr<Folder>> pending = {root};
  while (!pending.empty()) {
    // Copied, not taken by reference, because pop_back destroys the element; the copy keeps the
    // folder alive while its children are listed.
    auto f = pending.back();
    pending.pop_back();
    auto children = f->Folders();
    for (auto c : *children) {
      std::string id = *(*c)->Id();
      EXPECT_TRUE(IsEntryIdText(id)) << id;
      EXPECT_TRUE(ids.insert(id).second) << id;
      // The same folder gives the same id on a second listing.
      pending.push_back(*c);
    }
  }
  // The root, Deleted Items, Inbox, Projects and 2025.
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(*Child(*root, "Inbox")->Id(), *Child(*root, "Inbox")->Id());

  auto inbox = Child(*root, "Inbox");
  auto obj = *inbox->MapiObject();
  EXPECT_EQ(obj->GetProperty(PR_CREATION_TIME)->AsDate(), automation::OleDateFromFileTime(Filetime(10)));
  EXPECT_EQ(obj->GetProperty(PR_LAST_MODIFICATION_TIME)->AsDate(), automation::OleDateFromFileTime(Filetime(20)));
  EXPECT_EQ(obj->GetProperty(PR_NT_SECURITY_DESCRIPTOR)->AsBytes(), Stored(kFolderSd));
  EXPECT_EQ(obj->GetProperty(PR_DISPLAY_NAME)->AsStr(), "Inbox");
  EXPECT_EQ(obj->GetProperty(PR_CONTENT_COUNT)->AsI4(), 2);
  // A folder without those properties gives Empty, not an error.
  auto plain = (*Child(*root, "Projects")->MapiObject())->GetProperty(PR_NT_SECURITY_DESCRIPTOR);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->IsEmpty());
  EXPECT_EQ(*(*inbox->Store())->Id(), *mStore->Id());
}

TEST_F(PstProviderTest, MessagesShowTheirFields) {
  struct Want {
    int32_t index;
    std::string subject, secondOwner;
    OleDate created, modified;
    bool read;
    // The raw descriptor without the stored header; empty means that the property must read as
    // Empty.
    std::string descriptor;
  };
  const std::vector<Want> table = {
      {1, "Quarterly", "Ann Example", automation::OleDateFromFileTime(Filetime(100)),
       automation::OleDateFromFileTime(Filetime(200)), true, kMessageSd},
      // Created falls back on the delivery time, modified on created.
      {2, "", "", automation::OleDateFromFileTime(Filetime(300)), automation::OleDateFromFileTime(Filetime(300)),
       false, ""},
  };
  std::set<std::string> ids;
  for (const auto& w : table) {
    SCOPED_TRACE(w.index);
    auto m = InboxMessage(w.index);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m->Subject(), w.subject);
    EXPECT_EQ(*m->SecondOwner(), w.secondOwner);
    EXPECT_EQ(*m->TimeCreated(), w.created);
    EXPECT_EQ(*m->TimeLastModified(), w.modified);
    // SetUp clears the flags of the second message alone, so the first one shows the builder's
    // default, which counts as read.
    EXPECT_EQ(*m->AccessFlag(), w.read);
    EXPECT_GT(*m->Size(), 0);
    auto sd = (*m->MapiObject())->GetProperty(PR_NT_SECURITY_DESCRIPTOR);
    ASSERT_TRUE(sd.ok());
    if (w.descriptor.empty()) EXPECT_TRUE(sd->IsEmpty());
    else EXPECT_EQ(sd->AsBytes(), Stored(w.descriptor));
    // The size is offered both as a method and as a property, and the two must agree.
    EXPECT_EQ((*m->MapiObject())->GetProperty(PR_MESSAGE_SIZE)->AsI4(), *m->Size());
    std::string id = *m->Id();
    EXPECT_TRUE(IsEntryIdText(id)) << id;
    EXPECT_TRUE(ids.insert(id).second);
  }
  EXPECT_EQ(*InboxMessage(1)->Text(), "Numbers attached.");
  EXPECT_EQ((*InboxMessage(2)->Attachments()).Count(), 0);
}

TEST_F(PstProviderTest, AMessageIdOpensTheMessageAgainAndOtherIdsAreRefused) {
  auto m = InboxMessage(1);
  // Messages are found by id without walking the folders, so an id kept from an earlier listing is
  // enough to reach the message again.
  auto again = mStore->MessageById(*m->Id());
  ASSERT_TRUE(again.ok()) << again.error().description;
  EXPECT_EQ(*(*again)->Subject(), "Quarterly");
  EXPECT_EQ(*(*again)->Id(), *m->Id());
  EXPECT_EQ(*(*again)->TimeCreated(), *m->TimeCreated());
  EXPECT_EQ((*(*again)->Attachments()).Count(), 4);

  auto root = *mStore->RootFolder();
  std::string otherStore = *m->Id();
  // Character 10 is the high digit of byte 5, behind the four flag bytes. Swapping 'A' for 'B',
  // and anything else for 'A', always changes the digit and keeps the text valid hex of 48 digits,
  // so the refusal must come from the key and not from the form.
  otherStore[10] = otherStore[10] == 'A' ? 'B' : 'A';  // a byte of the store's record key
  // In order: a well-formed id that belongs to a folder, an id of another store, text that is not
  // hex, no text, the right length with nothing but zeros, and an id that is one byte short.
  for (const std::string& id : {*root->Id(), otherStore, std::string("XYZ"), std::string(""),
                                std::string(48, '0'), m->Id()->substr(0, 46)}) {
    SCOPED_TRACE(id);
    auto r = mStore->MessageById(id);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().description.find("names no message"), std::string::npos) << r.error().description;
  }
}

TEST_F(PstProviderTest, AttachmentsGiveLongNamesSizesDataAndKeysUniqueAsText) {
  auto m = InboxMessage(1);
  auto list = m->Attachments();
  ASSERT_TRUE(list.ok()) << list.error().description;
  ASSERT_EQ(list->Count(), 4);
  const std::vector<std::pair<std::string, int32_t>> want = {
      {"report.final.PDF", 300}, {".profile", 10}, {"archive.", 5}, {"", 1}};
  std::set<std::string> keys;
  // Lists count from 1 and the vector from 0, hence the i - 1 below.
  for (int32_t i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    auto a = *list->Item(i);
    EXPECT_EQ(*a->FileName(), want[i - 1].first);
    EXPECT_EQ(*a->Size(), want[i - 1].second);
    auto key = (*a->MapiObject())->GetProperty(PR_RECORD_KEY);
    ASSERT_TRUE(key.ok());
    std::string text = KeyText(key->AsBytes());
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('-'), std::string::npos);
    // insert reports false for a text seen before, so two attachments whose keys print alike fail
    // here even when their bytes differ.
    EXPECT_TRUE(keys.insert(text).second) << text;
    // The output is numbered because the attachments' own names include an empty one.
    auto out = mDir.path() / ("out" + std::to_string(i));
    ASSERT_TRUE(a->WriteToFile(out.string()).ok());
    EXPECT_EQ(ReadAll(out), std::string(static_cast<size_t>(want[i - 1].second), want[i - 1].first.empty() ? 'z' : want[i - 1].first[0]));
  }
  // A file that cannot be written is an error, and nothing is left behind.
  auto bad = (*list->Item(1))->WriteToFile((mDir.path() / "missing" / "x").string());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().description.find("missing/x"), std::string::npos) << bad.error().description;
  EXPECT_FALSE(std::filesystem::exists(mDir.path() / "missing"));
}

// Turns failures into list entries: a failed listing gives a single "error: ..." text and a failed
// item gives "error". A comparison with expected names then prints the cause, and the number of
// entries still matches the listing.
std::vector<std::string> Names(Message& m) {
  std::vector<std::string> names;
  auto list = m.Attachments();
  if (!list) return {"error: " + list.error().description};
  for (auto a : *list) names.push_back(a ? *(*a)->FileName() : "error");
  return names;
}

TEST_F(PstProviderTest, ChangesAreKeptUntilSaveAndThenShownEverywhere) {
  // The message, the Inbox listing and the attachment list are all taken before the first change,
  // so that the later checks cover objects that were already in use when Save ran.
  auto m = InboxMessage(1);
  auto inbox = Child(**mStore->RootFolder(), "Inbox");
  auto messages = inbox->Messages();
  ASSERT_TRUE(messages.ok());
  int32_t oldSize = *m->Size();
  auto list = *m->Attachments();
  const std::string bytes = ReadAll(mPath);
  // Delete, text, reference: shown by the message at once, written by Save only.
  ASSERT_TRUE((*list.Item(2))->Delete().ok());
  // The list does not close up after a deletion: Item(2) is still the deleted attachment. Were it
  // renumbered, this call would succeed and remove "archive." instead.
  EXPECT_FALSE((*list.Item(2))->Delete().ok()) << "deleted twice";
  ASSERT_TRUE(m->SetText("Numbers archived.").ok());
  const std::string saved = (mDir.path() / "saved" / "report.final.PDF").string();
  // The path is only recorded. The "saved" directory is never created, and Add succeeds all the
  // same.
  auto ref = list.Add(saved, ATTACH_BY_REFERENCE);
  ASSERT_TRUE(ref.ok()) << ref.error().description;
  EXPECT_EQ(*(*ref)->Name(), "report.final.PDF");
  EXPECT_EQ(*m->Text(), "Numbers archived.");
  // The new reference goes to the end, and a second attachment of the same name is accepted.
  EXPECT_EQ(Names(*m), (std::vector<std::string>{"report.final.PDF", "archive.", "", "report.final.PDF"}));
  EXPECT_EQ(ReadAll(mPath), bytes);
  ASSERT_TRUE(m->Save().ok());
  EXPECT_NE(ReadAll(mPath), bytes);

  // The same objects, new listings, an old listing and a store opened anew agree.
  auto reopened = pst_provider::OpenPstStore(mPath);
  ASSERT_TRUE(reopened.ok());
  auto fresh = *(*Child(**(*reopened)->RootFolder(), "Inbox")->Messages()).Item(1);
  auto fromOldListing = *messages->Item(1);
  auto listedAgain = InboxMessage(1);
  for (Message* msg : {m.get(), listedAgain.get(), fresh.get(), fromOldListing.get()}) {
    EXPECT_EQ(*msg->Text(), "Numbers archived.");
    EXPECT_EQ(Names(*msg), (std::vector<std::string>{"report.final.PDF", "archive.", "", "report.final.PDF"}));
    EXPECT_EQ(*msg->Size(), *fresh->Size());
    EXPECT_EQ(*(*msg->MapiObject())->GetProperty(PR_MESSAGE_FLAGS), *(*fresh->MapiObject())->GetProperty(PR_MESSAGE_FLAGS));
  }
  EXPECT_NE(*fresh->Size(), oldSize);
  auto added = *(*fresh->Attachments()).Item(4);
  auto props = *added->MapiObject();
  EXPECT_EQ(props->GetProperty(PR_ATTACH_METHOD)->AsI4(), ATTACH_BY_REFERENCE);
  // This property keeps the full path as given to Add, whereas Name returns just its last part.
  EXPECT_EQ(props->GetProperty(0x370D001F)->AsStr(), saved);
  // Its size is what its properties take (PR_ATTACH_SIZE): it holds no data.
  EXPECT_EQ(*added->Size(), props->GetProperty(PR_ATTACH_SIZE)->AsI4());
  EXPECT_LT(*added->Size(), 1024);
  // A reference has no bytes of its own to write out.
  EXPECT_FALSE(added->WriteToFile((mDir.path() / "x").string()).ok());
  // The reference object handed out by Add is the saved attachment now.
  ASSERT_TRUE((*ref)->Delete().ok());
  ASSERT_TRUE(m->Save().ok());
  // The order shows which of the two equal names went: had the original been deleted,
  // "report.final.PDF" would now stand last. The object that Add returned picks the attachment,
  // not its name.
  EXPECT_EQ(Names(*InboxMessage(1)), (std::vector<std::string>{"report.final.PDF", "archive.", ""}));
}

TEST_F(PstProviderTest, ASaveWithNothingToWriteWritesNothing) {
  const std::string bytes = ReadAll(mPath);
  auto m = InboxMessage(1);
  ASSERT_TRUE(m->Save().ok());
  auto list = *m->Attachments();
  auto ref = list.Add((mDir.path() / "r.bin").string(), ATTACH_BY_REFERENCE);
  ASSERT_TRUE(ref.ok());
  ASSERT_TRUE((*ref)->Delete().ok());  // added and taken back
  ASSERT_TRUE(m->Save().ok());
  // One comparison covers both saves: the one with no edits at all and the one whose edits
  // cancelled out.
  EXPECT_EQ(ReadAll(mPath), bytes);
  // A message without attachments gets a reference: its first, and the flag.
  auto bare = InboxMessage(2);
  ASSERT_TRUE((*bare->Attachments()).Add((mDir.path() / "r.bin").string(), ATTACH_BY_REFERENCE).ok());
  ASSERT_TRUE(bare->Save().ok());
  EXPECT_EQ(Names(*InboxMessage(2)), (std::vector<std::string>{"r.bin"}));
  // The other flag bits are masked out because they are not the subject here.
  EXPECT_EQ((*(*InboxMessage(2)->MapiObject())->GetProperty(PR_MESSAGE_FLAGS)).AsI4() & 0x10, 0x10);
}

TEST_F(PstProviderTest, WhatCannotBeDoneFailsAndChangesNothing) {
  const std::string bytes = ReadAll(mPath);
  auto m = InboxMessage(1);
  auto list = *m->Attachments();
  // Method 1 is attaching by value, which would put the file's data into the message.
  auto byValue = list.Add("/tmp/x", 1);
  ASSERT_FALSE(byValue.ok());
  EXPECT_NE(byValue.error().description.find("not supported yet"), std::string::npos) << byValue.error().description;
  EXPECT_FALSE(list.Add("", ATTACH_BY_REFERENCE).ok());
  // A read-only file: the save fails naming it, the file and the changes stay.
  ASSERT_TRUE((*list.Item(1))->Delete().ok());
  std::filesystem::permissions(mPath, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  auto r = m->Save();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().description.find(mPath), std::string::npos) << r.error().description;
  EXPECT_NE(r.error().description.find("read-only"), std::string::npos) << r.error().description;
  // Covers the two refused Add calls as well as the failed Save, since the bytes were read before
  // any of them.
  EXPECT_EQ(ReadAll(mPath), bytes);
  // The deletion is still pending in m alone; a message looked up anew shows what the file holds.
  EXPECT_EQ(Names(*InboxMessage(1)).size(), 4u);
  std::filesystem::permissions(mPath, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The deletion is not repeated: m kept it through the failed Save and writes it now. The list
  // below would also show anything left pending by the refused Add calls.
  ASSERT_TRUE(m->Save().ok());
  EXPECT_EQ(Names(*InboxMessage(1)), (std::vector<std::string>{".profile", "archive.", ""}));
}

TEST_F(PstProviderTest, AProfileLogonOpensTheFileAndTheSessionFindsItsMessagesById) {
  const auto profiles = mDir.path() / "profiles.json";
  ProfileStore store(profiles);
  ASSERT_TRUE(store.Update([&](ProfileData& d) -> Result<void> {
                     ProfileRecord p;
                     p.uid = "01";
                     p.name = "Vantora";
                     ServiceRecord s;
                     s.uid = "02";
                     s.name = "MSPST MS";
                     s.displayName = "PSTFILE";
                     // This property is the link between the profile and the file; the provider
                     // takes the path from it.
                     s.properties = {{PR_PST_PATH, Variant(mPath)}};
                     p.services.push_back(s);
                     d.profiles.push_back(p);
                     return Ok();
                   })
                  .ok());
  SessionOptions options;
  // Must name the same file that the ProfileStore above has written, or the logon would not find
  // the profile.
  options.profileStorePath = profiles;
  auto session = CreateSession(options);
  ASSERT_TRUE(session.ok());
  auto logon = (*session)->Logon("Vantora", "", false, true, 0, false);
  ASSERT_TRUE(logon.ok()) << logon.error().description;
  auto stores = (*session)->Stores();
  ASSERT_TRUE(stores.ok());
  ASSERT_EQ(stores->Count(), 1);
  auto first = *stores->Item(1);
  // The file is opened a second time here while mStore is still open. Equal ids show that the id
  // belongs to the file and not to the opening, which is why an id taken from mStore can be used
  // in the session below.
  EXPECT_EQ(*first->Id(), *mStore->Id());
  const std::string id = *InboxMessage(1)->Id();
  auto found = (*session)->GetMessage(id, *first->Id(), MAPI_BEST_ACCESS);
  ASSERT_TRUE(found.ok()) << found.error().description;
  EXPECT_EQ(*(*found)->Subject(), "Quarterly");
  // A folder's id is well formed and belongs to this store, but must not pass for a message.
  EXPECT_FALSE((*session)->GetMessage(*(*first->RootFolder())->Id(), *first->Id(), MAPI_BEST_ACCESS).ok());
}

TEST(PstProviderService, TheServiceOpensTheFileItsPathNamesAndExplainsFailures) {
  test::TempDir dir;
  auto provider = pst_provider::CreatePstProvider();
  EXPECT_EQ(provider->Scheme(), "pst");
  EXPECT_TRUE(provider->HandlesService("MSPST MS"));
  // Service names are matched with their case.
  EXPECT_FALSE(provider->HandlesService("mspst ms"));
  EXPECT_FALSE(provider->OpenMailbox("/x.pst", "ann", "S").ok());
  EXPECT_FALSE(provider->OpenAddressList("/x.pst", "S").ok());
  bool builtin = false;
  for (const auto& p : BuiltinProviders()) builtin = builtin || p->HandlesService("MSPST MS");
  EXPECT_TRUE(builtin);

  std::string good = (dir.path() / "a.pst").string();
  auto b = pst::PstBuilder::Create(good);
  ASSERT_TRUE(b.ok());
  // Finished without adding a folder or message, so the smallest file that the builder makes must
  // open too.
  ASSERT_TRUE((*b)->Finish().ok());
  std::string text = (dir.path() / "text.pst").string();
  // The unnamed stream is closed at the end of this statement, so the text is in the file before
  // the provider reads it.
  std::ofstream(text) << "<html>not a PST</html>";

  ServiceRecord service;
  service.name = "MSPST MS";
  service.displayName = "PSTFILE";
  // No properties are set yet; the error has to name the one that is missing.
  auto none = provider->OpenService(service);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().description.find("PR_PST_PATH"), std::string::npos);

  struct Case {
    std::string path;
    bool opens;
  };
  // A finished PST, a file with other contents, a path that does not exist and a directory.
  for (const Case& c : {Case{good, true}, Case{text, false}, Case{(dir.path() / "absent.pst").string(), false},
                        Case{dir.path().string(), false}}) {
    SCOPED_TRACE(c.path);
    service.properties = {{PR_PST_PATH, Variant(c.path)}};
    auto r = provider->OpenService(service);
    // The error text is read only when there is an error: a file that opens against expectation
    // has none to print.
    ASSERT_EQ(r.ok(), c.opens) << (r.ok() ? "" : r.error().description);
    if (r.ok()) {
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ(*(*r)[0]->AttributeCode(), kStorePstUnicode);
    } else {
      EXPECT_NE(r.error().description.find(c.path), std::string::npos) << r.error().description;
    }
  }
}

}  // namespace
