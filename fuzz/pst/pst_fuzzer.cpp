// libFuzzer target over the PST reader: open the bytes as a PST file and read
// everything a scan reads (folders, tables, messages, attachments and their
// data), with checksums off so that changed bytes reach every parser.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "mapi/pst/messaging/pst_file.h"

using namespace vnex::pst;

namespace {

constexpr int kMaxObjects = 2000;

void ReadMessage(Message& msg, int depth, int& budget) {
  for (const auto& e : msg.properties().entries()) {
    if (--budget < 0) return;
    (void)msg.properties().Get(vnex::tags::PropTag(e.id, e.type));
  }
  (void)msg.ForEachRecipient([&](const std::string&, uint32_t) { return --budget > 0; });
  std::vector<AttachmentRow> rows;
  (void)msg.ForEachAttachment([&](const AttachmentRow& r) {
    rows.push_back(r);
    return --budget > 0;
  });
  for (const auto& r : rows) {
    auto a = msg.OpenAttachment(r.nid);
    if (!a) continue;
    (void)a->FileName();
    (void)a->DataSize();
    (void)a->ReadData([](std::string_view) -> vnex::Result<void> { return vnex::Ok(); });
    if (a->isEmbeddedMessage() && depth < 3) {
      auto inner = msg.OpenEmbedded(*a);
      if (inner) ReadMessage(*inner, depth + 1, budget);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NdbOptions options;
  options.cacheBytes = 1 << 20;
  options.btreeCacheBytes = 1 << 20;
  options.checkCrcs = false;
  auto file = PstFile::OpenBytes(std::string(reinterpret_cast<const char*>(data), size), options);
  if (!file) return 0;
  PstFile& f = **file;
  int budget = kMaxObjects;
  std::function<void(Nid, int)> walk = [&](Nid folder, int depth) {
    if (depth > 8 || budget < 0) return;
    (void)f.Folder(folder);
    std::vector<Nid> children;
    (void)f.ForEachSubfolder(folder, [&](const FolderInfo& fi) {
      children.push_back(fi.nid);
      return --budget > 0;
    });
    std::vector<Nid> messages;
    (void)f.ForEachMessage(folder, [&](const MessageRow& m) {
      messages.push_back(m.nid);
      return --budget > 0;
    });
    for (Nid m : messages) {
      auto msg = f.OpenMessage(m);
      if (msg) ReadMessage(*msg, 0, budget);
    }
    for (Nid c : children) walk(c, depth + 1);
  };
  walk(kNidRootFolder, 0);
  if (auto names = f.Names(); names) (void)(*names)->Lookup(0x8000);
  (void)f.ndb().ForEachNode([&](const NodeEntry&) { return --budget > 0; });
  return 0;
}
