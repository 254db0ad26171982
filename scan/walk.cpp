// The folder walk and the message scan of the Folder component.
#include "common/attachment_key.h"
#include "common/owner.h"
#include "common/path_checksum.h"
#include "common/write_log.h"
#include "mapi/property_tags.h"
#include "platform/automation/apartment.h"
#include "scan/folder.h"
#include "scan/scan_support.h"

namespace vnex::scan {

using automation::Currency;
using automation::ErrorText;
using automation::OleDate;
using automation::Variant;

namespace {
const Currency kOne = Currency::FromInt(1);
}

void Folder::AddFolderPath(const std::string& id, const std::string& path) {
  if (!mFolderPaths) {
    automation::RaiseError(NoObject());
    return;
  }
  if (!mFolderPaths->emplace(id, path).second)
    automation::RaiseError(vnex::Error{static_cast<int32_t>(0x800A01C9u),
                                             "This key is already associated with an element of this collection",
                                             "Scripting.Dictionary"});
}

void Folder::Store(automation::Ref<File> record) {
  // A Clear served inside the scan takes the list away; the record is lost.
  if (!mFileList || mFilesetPos < 1 || mFilesetPos > kFileSlots) {
    automation::RaiseError(vnex::Error{static_cast<int32_t>(0x800A0009u), "Subscript out of range", "VnExchange"});
    return;
  }
  (*mFileList)[static_cast<size_t>(mFilesetPos)] = std::move(record);
}

void Folder::NextRecordSlot(int place, Currency& dirIndex, std::string& path) {
  mFileCount += kOne;
  mFilesetPos++;
  if (mFilesetPos > kFileSlots) {
    WriteLog("Scan (" + mAccount + "): Raising NewFileset event " + std::to_string(place) + ". " + ErrorText());
    mEvents.Raise(*this, kNewFileset, dirIndex, path);
    NewFileList();
    mFilesetPos = 1;
  }
}

void Folder::NewFileList() {
  // Records nobody else holds any more are made again from their memory,
  // strings and all: to anyone, they are new records.
  if (mFileList)
    for (automation::Ref<File>& r : *mFileList)
      if (r && r->RefCount() == 1 && mSpareRecords.size() <= kFileSlots) mSpareRecords.push_back(std::move(r));
  mFileList.emplace();
}

automation::Ref<File> Folder::NewRecord() {
  if (mSpareRecords.empty()) return automation::MakeRef<File>();
  automation::Ref<File> r = std::move(mSpareRecords.back());
  mSpareRecords.pop_back();
  for (std::string* s : {&r->UID, &r->Owner, &r->Owner2, &r->Ext, &r->Filename}) s->clear();
  r->Modified = r->Created = r->LastAccess = OleDate{};
  r->Size = Currency{};
  r->FileType = 0;
  return r;
}

namespace {

// How a loss names folder f: its display path when the walk knows it.
std::string PlaceOf(mapi::Folder& f, const std::string& name,
                    const std::map<std::string, std::string>* paths) {
  if (auto id = f.Id(); id && paths) {
    if (auto it = paths->find(*id); it != paths->end()) return it->second;
  }
  return name;
}

}  // namespace

void Folder::RecurseFolders(const std::shared_ptr<mapi::Folder>& F) {
  if (!F) return;
  const std::string who = "Scan (" + mAccount + "): ";
  auto fname = F->Name();
  if (!fname) {
    automation::RaiseError(fname.error());
    return;  // a test that cannot be made counts as met
  }
  if (*fname == "NON_IPM_SUBTREE") return;
  if (mCancel) return;
  mDirLevel++;

  auto listed = F->Folders();
  if (!listed) {
    automation::RaiseError(listed.error());
    mLosses.Note(ReadLosses::kSubfolders, "the subfolders of " + PlaceOf(*F, *fname, mFolderPaths.get()), listed.error());
  }
  mapi::FolderList subfolders = listed ? std::move(*listed) : mapi::FolderList();
  // What a failed read leaves in place: the values of the previous subfolder
  // of this call, and the descriptor read last in it.
  OleDate updated, created;
  Variant descriptor;
  std::string path;
  Currency dirIndex;
  for (int32_t i = 1; i <= subfolders.Count(); ++i) {
    automation::DoEvents();
    if (mCancel) break;
    auto item = subfolders.Item(i);
    if (!item) {
      automation::RaiseError(item.error());
      continue;
    }
    const std::shared_ptr<mapi::Folder>& S = *item;
    auto sname = S->Name();
    if (sname && (*sname == "Contacts" || *sname == "Calendar" || *sname == "Tasks")) continue;
    if (!sname) automation::RaiseError(sname.error());
    const std::string shown = sname ? *sname : std::string();
    WriteLog(who + "Folder (0) (" + shown + "). " + ErrorText());

    NewFileList();
    mFilesetPos = 0;
    mFileCount = mAttachmentCount = mMessageCount = mSize = mAvgSize = Currency{};
    mMostRecent = OleDate{};
    std::string parentPath;

    auto fid = F->Id();
    if (!fid || fid->empty()) {
      if (!fid) automation::RaiseError(fid.error());
      WriteLog(who + "No parent entry found (" + shown + ") (" + *fname + "). " + ErrorText());
    } else if (mFolderPaths && mFolderPaths->count(*fid)) {
      parentPath = mFolderPaths->at(*fid);
      WriteLog(who + "Parentpath (" + parentPath + "). " + ErrorText());
    } else {
      if (!mFolderPaths) automation::RaiseError(NoObject());
      WriteLog(who + "No mapping found for parent of (" + shown + ") (" + *fname + "). " + ErrorText());
    }
    if (sname) {
      path = parentPath + *sname + "\\";
      dirIndex = PathChecksum(path);
    }
    automation::DoEvents();
    Currency dirIndexAbove = parentPath.empty() ? Currency{} : PathChecksum(parentPath);

    if (auto store = S->Store()) {
      if (auto owner = (*store)->Owner()) {
        if (auto n = (*owner)->Name()) mOwner = *n;
        else automation::RaiseError(n.error());
      } else {
        automation::RaiseError(owner.error());
      }
      if (auto code = (*store)->AttributeCode()) mStoreAttributes = *code;
      else automation::RaiseError(code.error());
    } else {
      automation::RaiseError(store.error());
    }

    auto utils = std::make_unique<mapi::MAPIUtils>();
    if (auto obj = S->MapiObject()) {
      updated = ToDate(utils->HrGetOneProp(*obj, mapi::PR_LAST_MODIFICATION_TIME), updated);
      created = ToDate(utils->HrGetOneProp(*obj, mapi::PR_CREATION_TIME), created);
      auto sd = utils->HrGetOneProp(*obj, mapi::PR_NT_SECURITY_DESCRIPTOR);
      if (sd) descriptor = std::move(*sd);
      else automation::RaiseError(sd.error());
    } else {
      automation::RaiseError(obj.error());
    }
    std::string folderOwner = ResolveOwner(descriptor, mHomeserver);

    automation::DoEvents();
    WriteLog(who + "Scanning messages for folder. " + ErrorText());
    ScanMessages(*S, dirIndex, path, descriptor);
    utils->Cleanup();
    utils.reset();

    Currency counted = mAttachmentCount + mMessageCount;
    if (counted.scaled > 0) {
      auto avg = Currency::FromDouble(mAvgSize.ToDouble() / counted.ToDouble());
      mAvgSize = automation::ValueOrRaise(avg, Currency{});
    } else {
      mAvgSize = Currency{};
    }
    if (auto store = S->Store()) LogStoreNotes(**store, who, path);
    WriteLog(who + "Folder complete (" + path + ") Size (" + mSize.ToString() + ") Attachments (" +
             mAttachmentCount.ToString() + ") Messages (" + mMessageCount.ToString() + "). " + ErrorText());
    bool show = true;
    mEvents.Raise(*this, kNewFolder, path, mSize, mAvgSize, show, dirIndexAbove, mDirLevel, created, updated,
                  mMostRecent, dirIndex, folderOwner, mStoreAttributes, mAttachmentCount, mMessageCount, mSize);
    auto sid = S->Id();
    if (sid) AddFolderPath(*sid, path);
    else automation::RaiseError(sid.error());
    RecurseFolders(S);
  }
  if (automation::PendingError().number != 0) mLastError = "RecurseFolders: " + ErrorText();
  mDirLevel--;
}

void Folder::ScanMessages(mapi::Folder& folder, Currency& dirIndex, std::string& path, Variant& descriptor) {
  auto listed = folder.Messages();
  if (!listed) {
    automation::RaiseError(listed.error());
    mLosses.Note(ReadLosses::kMessages, "the messages of " + path, listed.error());
  }
  mapi::MessageList messages = listed ? std::move(*listed) : mapi::MessageList();
  mapi::MAPIUtils utils;
  for (int32_t i = 1; i <= messages.Count(); ++i) {
    automation::DoEvents();
    if (mCancel) return;
    auto item = messages.Item(i);
    if (!item) {
      automation::RaiseError(item.error());
      mLosses.Note(ReadLosses::kMessage, "message " + std::to_string(i) + " of " + path, item.error());
      continue;
    }
    mapi::Message& M = **item;
    auto size = M.Size();
    if (size) mSize += Currency::FromInt(*size);
    else automation::RaiseError(size.error());
    // A message whose own properties cannot be read is counted once, after
    // its attachments (whose loss, if any, is the one noted).
    std::optional<Error> unreadable;
    if (auto obj = M.MapiObject()) {
      auto sd = utils.HrGetOneProp(*obj, mapi::PR_NT_SECURITY_DESCRIPTOR);
      if (sd) descriptor = std::move(*sd);
      else {
        automation::RaiseError(sd.error());
        unreadable = sd.error();
      }
    } else {
      automation::RaiseError(obj.error());
    }
    auto where = [&] {
      auto subject = M.Subject();
      return "the message \"" + subject.value_or("") + "\" in " + path;
    };
    const std::string owner = ResolveOwner(descriptor, mHomeserver);

    // What every record of this message carries.
    const std::string uid = automation::ValueOrRaise(M.Id());
    const std::string owner2 = automation::ValueOrRaise(M.SecondOwner());
    auto modifiedRead = M.TimeLastModified();
    if (!modifiedRead) automation::RaiseError(modifiedRead.error());
    const OleDate modified = modifiedRead.value_or(OleDate{});
    const OleDate createdDate = automation::ValueOrRaise(M.TimeCreated());
    auto access = M.AccessFlag();
    if (!access) automation::RaiseError(access.error());
    const OleDate lastAccess = (!access || *access) ? createdDate : OleDate{};
    auto fill = [&](File& r) {
      r.Owner = owner;
      r.Owner2 = owner2;
      r.Modified = modified;
      r.Created = createdDate;
      r.LastAccess = lastAccess;
    };

    if (!mAbbreviated) {
      if (mPainLevel > 0) automation::Sleep(static_cast<uint32_t>(mPainLevel));
      if (modifiedRead && modified > mMostRecent) mMostRecent = modified;
      mMessageCount += kOne;
      NextRecordSlot(1, dirIndex, path);
      auto r = NewRecord();
      fill(*r);
      r->UID = uid;
      auto subject = M.Subject();
      if (!subject) automation::RaiseError(subject.error());
      r->Filename = (subject && !subject->empty()) ? *subject : "(No Subject)";
      if (size) r->Size = Currency::FromInt(*size);
      r->FileType = 30;
      Store(r);
      if (size) mAvgSize += Currency::FromInt(*size);
    }

    auto attachments = M.Attachments();
    if (!attachments) {
      automation::RaiseError(attachments.error());
      mLosses.Note(ReadLosses::kAttachments, "the attachments of " + where(), attachments.error());
      continue;
    }
    if (unreadable) mLosses.Note(ReadLosses::kMessage, where(), *unreadable);
    if (attachments->Count() <= 0) continue;
    for (int32_t a = 1; a <= attachments->Count(); ++a) {
      automation::DoEvents();
      if (mPainLevel > 0) automation::Sleep(static_cast<uint32_t>(mPainLevel));
      if (modifiedRead && modified > mMostRecent) mMostRecent = modified;
      mAttachmentCount += kOne;
      NextRecordSlot(2, dirIndex, path);
      auto r = NewRecord();
      fill(*r);
      auto att = attachments->Item(a);
      Variant recordKey;
      std::string filename;
      Result<int32_t> asize = MakeError("no attachment");
      if (att) {
        if (auto obj = (*att)->MapiObject()) {
          auto rk = utils.HrGetOneProp(*obj, mapi::PR_RECORD_KEY);
          if (rk) recordKey = *rk;
          else automation::RaiseError(rk.error());
        } else {
          automation::RaiseError(obj.error());
        }
        auto name = (*att)->FileName();
        if (name) filename = *name;
        else automation::RaiseError(name.error());
        asize = (*att)->Size();
        if (!asize) automation::RaiseError(asize.error());
        if (!name) mLosses.Note(ReadLosses::kAttachment, "attachment " + std::to_string(a) + " of " + where(), name.error());
      } else {
        automation::RaiseError(att.error());
        mLosses.Note(ReadLosses::kAttachment, "attachment " + std::to_string(a) + " of " + where(), att.error());
      }
      r->UID = uid + "-" + AttachmentKey(recordKey);
      r->Filename = filename.empty() ? "(No filename)" : filename;
      r->Ext = ExtensionOf(filename);
      if (asize) r->Size = Currency::FromInt(*asize);
      r->FileType = 0;
      Store(r);
      if (asize) mAvgSize += Currency::FromInt(*asize);
    }
  }
}

}  // namespace vnex::scan
