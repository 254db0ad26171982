#include "bench/pst/large_pst.h"

#include <cstdio>
#include <random>
#include <vector>

#include "mapi/pst/builder/pst_builder.h"

namespace vnex::pst {

int BuildLargePst(const LargePst& p, const std::string& path) {
  auto b = PstBuilder::Create(path, BuildOptions{"Benchmark", 1});
  if (!b) return std::fprintf(stderr, "%s\n", b.error().description.c_str()), 1;
  std::vector<Nid> folders;
  std::mt19937 rng(42);
  for (uint64_t i = 0; i < p.folders; ++i) {
    Nid parent = folders.empty() || i % 5 == 0 ? (*b)->ipmSubtree() : folders[rng() % folders.size()];
    auto f = (*b)->AddFolder(parent, "Folder " + std::to_string(i));
    if (!f) return std::fprintf(stderr, "%s\n", f.error().description.c_str()), 1;
    folders.push_back(*f);
  }
  // Bytes left for attachments once bodies (about 2 KiB stored each) are counted.
  uint64_t bodyBytes = p.messages * 2048;
  uint64_t perAttachment = p.attachments ? (p.bytes > bodyBytes ? (p.bytes - bodyBytes) / p.attachments : 1024) : 0;
  std::string body(1000, 'b');
  std::string blob(perAttachment * 2 + 1, '\0');
  for (auto& c : blob) c = static_cast<char>(rng());
  const std::string sd("\x01\x00\x04\x80\x14\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                       "\x01\x01\x00\x00\x00\x00\x00\x05\x12\x00\x00\x00", 32);
  uint64_t attached = 0;
  for (uint64_t i = 0; i < p.messages; ++i) {
    BuildMessage m;
    m.subject = "Message " + std::to_string(i) + " about the quarterly figures";
    m.senderName = "Sender " + std::to_string(i % 97);
    m.senderEmail = "sender" + std::to_string(i % 97) + "@example.com";
    m.recipients = {{"Recipient", "recipient@example.com", 1}};
    m.body = body;
    m.submitTime = 133486272000000000ull + i * 600000000ull;
    m.deliveryTime = m.submitTime + 50000000;
    m.creationTime = m.deliveryTime;
    m.modificationTime = m.deliveryTime;
    m.flags = i % 3 ? tags::MSGFLAG_READ : 0;
    m.securityDescriptor = sd;
    // Spread the attachments evenly over the messages.
    while (attached < p.attachments && attached * p.messages <= i * p.attachments) {
      size_t len = static_cast<size_t>(perAttachment / 2 + rng() % (perAttachment + 1));
      m.attachments.push_back({"file" + std::to_string(attached) + ".bin", blob.substr(rng() % (perAttachment + 1), len), ""});
      ++attached;
    }
    auto r = (*b)->AddMessage(folders[i % folders.size()], m);
    if (!r) return std::fprintf(stderr, "%s\n", r.error().description.c_str()), 1;
  }
  if (auto r = (*b)->Finish(); !r) return std::fprintf(stderr, "%s\n", r.error().description.c_str()), 1;
  return 0;
}

}  // namespace vnex::pst
