// A private world for scan tests: HOME and XDG_CONFIG_HOME in a temporary
// folder, an apartment, a local mail server registered as "EXCH1", and a
// sink that records every event of a Folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/cli/tools/maildir_writer.h"
#include "platform/automation/apartment.h"
#include "platform/automation/events.h"
#include "scan/folder.h"

namespace vnex::scan::testing {

struct FolderEvent {
  std::string path;
  automation::Currency size, avgSize, dirIndexAbove, dirIndex, cntFiles, cntMsgs, sizeOnDisk;
  int16_t dirLevel = 0;
  automation::OleDate created, updated, mostRecent;
  std::string owner;
  int32_t attributes = 0;
  bool show = false;
  int32_t filesAtEvent = 0;  // records in the file list when the event came
};

struct FilesetEvent {
  automation::Currency dirIndex;
  std::string path;
  int32_t fileCount = 0;
  std::vector<std::string> uids;  // Files(1..100)
};

class Recorder : public automation::EventSink {
 public:
  // Called with the event's arguments before they are recorded; may change them.
  std::function<void(const std::string& event, std::vector<automation::Variant>& args)> onEvent;
  std::vector<FolderEvent> folders;
  std::vector<FilesetEvent> filesets;
  std::vector<std::string> order;  // "F:<path>" and "S:<path>"
  Folder* folder = nullptr;

  void Invoke(automation::Object& source, const automation::InterfaceInfo&, const automation::MemberInfo& ev,
              std::vector<automation::Variant>& args) override;
};

class ScanWorld : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes message `text` into mailbox folder `path` of `account`.
  void Deliver(const std::string& account, const std::vector<std::string>& path, const std::string& text,
               std::time_t when = 1700000000, bool seen = false);
  void PublicFolder(const std::vector<std::string>& path);
  std::string Message(const std::string& subject, std::vector<cli::tools::MessageAttachmentSpec> attachments = {},
                      std::time_t when = 1700000000);

  // Starts a background scan and serves the apartment until it has ended.
  void RunScan(const std::string& account, const std::string& server, STARTPATH_TYPE spt,
               bool abbreviated = true, bool logging = false);

  std::filesystem::path mRoot, mServer;
  automation::Apartment mApartment;
  automation::Ref<Folder> mFolder;
  std::shared_ptr<Recorder> mRecorder;
};

}  // namespace vnex::scan::testing
