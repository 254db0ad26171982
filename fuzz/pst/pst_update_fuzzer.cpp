// libFuzzer target over the in-place update: the bytes are written to a file,
// opened as a PST, and the first messages of the folders are changed (an
// attachment deleted, the text set, a reference added), then the file is read
// again. Checksums are off when reading, so that changed bytes reach the
// parsers the update relies on; whatever the bytes, it must fail cleanly or
// leave a file that reads.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mapi/pst/messaging/pst_file.h"
#include "mapi/pst/update/message_update.h"

using namespace vnex::pst;

namespace {

const std::string& ScratchPath() {
  static const std::string path = [] {
    const char* dir = ::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/vnex-pst-update-fuzz-" + std::to_string(::getpid()) + ".pst";
  }();
  return path;
}

bool WriteScratch(const uint8_t* data, size_t size) {
  int fd = ::open(ScratchPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

// Up to `limit` messages, folder by folder from the root.
std::vector<Nid> SomeMessages(PstFile& f, size_t limit) {
  std::vector<Nid> out;
  int budget = 500;
  std::function<void(Nid, int)> walk = [&](Nid folder, int depth) {
    if (depth > 6 || out.size() >= limit || --budget < 0) return;
    std::vector<Nid> children;
    (void)f.ForEachSubfolder(folder, [&](const FolderInfo& fi) {
      children.push_back(fi.nid);
      return --budget > 0;
    });
    (void)f.ForEachMessage(folder, [&](const MessageRow& m) {
      out.push_back(m.nid);
      return out.size() < limit && --budget > 0;
    });
    for (Nid c : children) walk(c, depth + 1);
  };
  walk(kNidRootFolder, 0);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!WriteScratch(data, size)) return 0;
  NdbOptions options;
  options.cacheBytes = 1 << 20;
  options.btreeCacheBytes = 1 << 20;
  options.checkCrcs = false;
  auto file = PstFile::Open(ScratchPath(), options);
  if (!file) {
    ::unlink(ScratchPath().c_str());
    return 0;
  }
  PstFile& f = **file;
  for (Nid nid : SomeMessages(f, 3)) {
    MessageChanges changes;
    if (auto m = f.OpenMessage(nid)) {
      (void)m->ForEachAttachment([&](const AttachmentRow& r) {
        changes.deleteAttachments.push_back(r.nid);
        return false;
      });
    }
    changes.body = "text [attachment \"a.bin\" deleted]";
    changes.addReferences.push_back("/srv/archive/a.bin");
    (void)UpdateMessage(f, nid, changes);
  }
  // What the updates left must read without harm.
  for (Nid nid : SomeMessages(f, 3)) {
    auto m = f.OpenMessage(nid);
    if (!m) continue;
    (void)m->Get(0x1000001F);
    std::vector<Nid> rows;
    (void)m->ForEachAttachment([&](const AttachmentRow& r) {
      rows.push_back(r.nid);
      return rows.size() < 20;
    });
    for (Nid r : rows) {
      if (auto a = m->OpenAttachment(r)) (void)a->FileName();
    }
  }
  ::unlink(ScratchPath().c_str());
  return 0;
}
