#include "mapi/pst/builder/sample_pst.h"

#include <random>
#include <vector>

#include "mapi/pst/builder/pst_builder.h"

namespace vnex::pst {

Result<void> WriteSamplePst(const std::string& path, const SampleOptions& options) {
  auto b = PstBuilder::Create(path, BuildOptions{"Personal Folders", 1});
  if (!b) return b.error();
  PstBuilder& pst = **b;
  std::mt19937 rng(options.seed);
  constexpr uint64_t kYearStart = 133485408000000000ull;  // 2024-01-01 UTC
  constexpr uint64_t kDay = 864000000000ull;
  auto when = [&](uint32_t day) { return kYearStart + uint64_t{day} * kDay + (rng() % 86400) * 10000000ull; };

  BuildFolderProps mail;
  mail.creationTime = kYearStart;
  mail.modificationTime = kYearStart + 300 * kDay;
  std::vector<Nid> folders;
  for (const char* name : {"Inbox", "Sent Items", "Drafts", "Outbox", "Junk E-mail"}) {
    auto f = pst.AddFolder(pst.ipmSubtree(), name, mail);
    if (!f) return f.error();
    folders.push_back(*f);
  }
  for (const char* name : {"Project Alpha", "Project Beta", "Invoices"}) {
    auto f = pst.AddFolder(folders[0], name, mail);
    if (!f) return f.error();
    folders.push_back(*f);
  }
  auto archive = pst.AddFolder(folders[5], "2023", mail);
  if (!archive) return archive.error();
  folders.push_back(*archive);
  BuildFolderProps other = mail;
  other.containerClass = "IPF.Contact";
  if (auto f = pst.AddFolder(pst.ipmSubtree(), "Contacts", other); !f) return f.error();
  other.containerClass = "IPF.Appointment";
  if (auto f = pst.AddFolder(pst.ipmSubtree(), "Calendar", other); !f) return f.error();
  folders.push_back(pst.deletedItems());

  const char* people[] = {"Anna Berg", "Bruno Costa", "Chen Wei", "Dana Ivers", "Emil Novak", "Farah Haddad"};
  const char* topics[] = {"Budget review", "Weekly status", "Design notes", "Invoice", "Meeting minutes",
                          "Travel plans", "Contract draft", "Release checklist"};
  // Attachments of typical kinds and sizes; the bytes are filler.
  struct Kind {
    const char* ext;
    const char* mime;
    uint32_t minBytes, maxBytes;
  } kinds[] = {{"pdf", "application/pdf", 40000, 900000},
               {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", 15000, 300000},
               {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", 10000, 200000},
               {"jpg", "image/jpeg", 30000, 2500000},
               {"txt", "text/plain", 200, 5000}};
  const std::string sd("\x01\x00\x04\x80\x14\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                       "\x01\x01\x00\x00\x00\x00\x00\x05\x12\x00\x00\x00", 32);
  std::shared_ptr<BuildMessage> forwarded;
  for (uint32_t i = 0; i < options.messages; ++i) {
    BuildMessage m;
    const char* from = people[rng() % 6];
    const char* to = people[rng() % 6];
    std::string topic = topics[rng() % 8];
    m.subject = (rng() % 4 == 0 ? "RE: " : "") + topic + " #" + std::to_string(i + 1);
    m.senderName = from;
    std::string mailbox = from;
    for (auto& c : mailbox) c = c == ' ' ? '.' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    m.senderEmail = mailbox + "@example.com";
    m.recipients = {{to, "team@example.com", 1}};
    m.body = "Hello,\r\n\r\n" + topic + ": see the notes below.\r\n\r\n" +
             std::string(200 + rng() % 4000, '.') + "\r\n\r\nRegards,\r\n" + from + "\r\n";
    uint32_t day = rng() % 365;
    m.submitTime = when(day);
    m.deliveryTime = m.submitTime + 30000000;
    m.creationTime = m.deliveryTime;
    m.modificationTime = m.deliveryTime + (rng() % 1000) * 10000000ull;
    m.flags = rng() % 3 ? tags::MSGFLAG_READ : 0;
    if (rng() % 5 == 0) m.securityDescriptor = sd;
    uint32_t attachments = rng() % 10 < 3 ? 1 + rng() % 3 : 0;
    for (uint32_t k = 0; k < attachments; ++k) {
      const Kind& kind = kinds[rng() % 5];
      size_t size = kind.minBytes + rng() % (kind.maxBytes - kind.minBytes);
      std::string data(size, '\0');
      for (size_t j = 0; j < size; j += 64) data[j] = static_cast<char>(rng());
      m.attachments.push_back({topic + " " + std::to_string(k + 1) + "." + kind.ext, std::move(data), kind.mime});
    }
    if (i == 3) forwarded = std::make_shared<BuildMessage>(m);
    if (i == 7 && forwarded) m.attachments.push_back({forwarded->subject + ".msg", "", "", forwarded});
    auto r = pst.AddMessage(folders[rng() % folders.size()], m);
    if (!r) return r.error();
  }
  return pst.Finish();
}

}  // namespace vnex::pst
