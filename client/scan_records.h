// One scan of a Folder component as the client sees it: every folder of its
// NewFolder events with the records the scan made for it, the event
// arguments read by their names in the server's type library, and the scan
// run to its end (ScanPST inside the call, ScanBackground by watching State).
//
//   client::ScanRecords scan(conn, folder);
//   scan.OnFolder([](const ScanFolder& f, const RecordSpool& records) { ... });
//   if (auto r = scan.Run(source); !r) ...;   // then Folder.LastError tells the outcome
//
// The handler runs on the connection's thread. It gets copies: the event is
// answered before the handler runs, so the scan goes on meanwhile, and the
// handler must not call the server. `records` holds the folder's records of
// every fileset, in scan order, until the handler returns; past a few
// thousand they wait on disk (RecordSpool), so a folder of any size takes
// little memory.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/connection.h"
#include "client/record_spool.h"
#include "client/remote_object.h"

namespace vnex::client {

// The arguments of one NewFolder event.
struct ScanFolder {
  std::string path, owner;
  double size = 0, avgSize = 0, sizeOnDisk = 0;
  double dirIndex = 0, dirIndexAbove = 0;
  int level = 0;
  int32_t attributes = 0;
  bool show = true;
  int64_t attachments = 0, messages = 0;
  // No value where the scan gave the date 0 (no date).
  std::optional<automation::OleDate> created, updated, mostRecent;
};

// What to scan: a PST file when `pstFile` is set, else a mailbox.
struct ScanSource {
  std::string pstFile, displayPath;  // displayPath empty: the file's name + "\"
  int16_t level = 1;
  std::string account, server;
  int32_t scope = 0;  // STARTPATH_TYPE
  bool abbreviated = true, logging = false;
};

class ScanRecords {
 public:
  using FolderHandler = std::function<void(const ScanFolder& folder, const RecordSpool& records)>;

  // `conn` and `folder` must outlive this object.
  ScanRecords(Connection& conn, RemoteObject& folder) : mConn(conn), mFolder(folder) {}
  ~ScanRecords();
  ScanRecords(const ScanRecords&) = delete;
  ScanRecords& operator=(const ScanRecords&) = delete;

  // Called at every NewFolder. With `records` false no record is read.
  void OnFolder(FolderHandler handler, bool records = true) {
    mHandler = std::move(handler);
    mWantRecords = records;
  }
  // Hands each record over as its fileset arrives instead: the folder's
  // handler then gets none. The record is valid during the call only.
  void OnRecord(std::function<void(const ScanRecord& record)> handler) { mOnRecord = std::move(handler); }
  // Records a folder keeps in memory before the rest go to disk (0: all in memory).
  void SetMemoryRecords(size_t n) { mPending.SetMemoryRecords(n); }
  // Called between waits while a background scan runs (about every 50 ms).
  void OnWait(std::function<void()> tick) { mTick = std::move(tick); }

  // Connects to the events (once) and runs the scan to its end. Fails when
  // the scan cannot be started or the server goes away; the description says
  // which ("cannot start the scan: ..."). The scan's own failures are in
  // Folder.LastError afterwards. Records that could not be read back from
  // disk fail it too, after the scan ("cannot read back ...").
  Result<void> Run(const ScanSource& source);

  int64_t Folders() const { return mFolders; }

 private:
  Result<void> Connect();
  Result<void> Handle(Event& e);
  Result<void> ReadBack() const;  // the run's outcome as far as records read back from disk go
  void ReadRecords(const Event& e, const std::string& path);
  bool ReadRowText(const Event::Rows& rows, int32_t first, int32_t last, const std::string& path);

  Connection& mConn;
  RemoteObject& mFolder;
  FolderHandler mHandler;
  std::function<void()> mTick;
  std::function<void(const ScanRecord&)> mOnRecord;
  ScanRecord mRecord;  // the record being read, reused: its strings keep their room
  std::vector<ScanRecord> mRows;  // the records read from an event's rows, reused likewise
  // The record class last met and its members UID ... FileType (null where it lacks one).
  const automation::ClassInfo* mRecordClass = nullptr;
  std::array<const automation::MemberInfo*, 10> mRecordMembers{};
  bool mWantRecords = true;
  std::optional<uint32_t> mCookie;
  RecordSpool mPending;  // the records of the folder being walked
  std::string mReadError;
  int64_t mFolders = 0;
};

// The STARTPATH_TYPE of a scope as the command line names it: "mailboxes"
// (and anything else) sptMailboxes, "public" sptPublicFolders, "all" sptAll.
int32_t StartPathTypeOf(const std::string& scope);

// The display path a PST scan shows for `pstFile` by default: its name + "\".
std::string DefaultPstDisplayPath(const std::string& pstFile);

}  // namespace vnex::client
