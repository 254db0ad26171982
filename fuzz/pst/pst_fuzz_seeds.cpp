// Writes small PST files with the builder, one per encoding, as the
// fuzzers' seed corpus, and copies in the real ANSI Outlook files of the
// sample folder when it is there: the builder writes only Unicode files, and
// the update must meet the ANSI form as Outlook writes it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "mapi/pst/builder/pst_builder.h"

using namespace vnex::pst;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pst_fuzz_seeds DIR\n");
    return 2;
  }
  for (uint8_t crypt = 0; crypt <= 2; ++crypt) {
    std::string path = std::string(argv[1]) + "/seed-" + std::to_string(crypt) + ".pst";
    auto b = PstBuilder::Create(path, BuildOptions{"Seed", crypt});
    if (!b) return 1;
    auto folder = (*b)->AddFolder((*b)->ipmSubtree(), "Inbox");
    if (!folder) return 1;
    for (int i = 0; i < 3; ++i) {
      BuildMessage m;
      m.subject = "seed " + std::to_string(i);
      m.senderName = "Seed";
      m.body = std::string(static_cast<size_t>(i) * 4000, 'x');
      m.recipients = {{"To", "to@example.com", 1}};
      if (i > 0) m.attachments.push_back({"a.bin", std::string(static_cast<size_t>(i) * 9000, 'a'), ""});
      if (!(*b)->AddMessage(*folder, m)) return 1;
    }
    if (auto r = (*b)->Finish(); !r) {
      std::fprintf(stderr, "%s\n", r.error().description.c_str());
      return 1;
    }
  }
#ifdef VNEX_PST_SAMPLES
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(VNEX_PST_SAMPLES, ec)) {
    if (!e.is_regular_file() || e.path().extension() != ".pst") continue;
    // wVer, at offset 10: 14 and 15 are the ANSI form.
    char head[12] = {};
    std::ifstream(e.path(), std::ios::binary).read(head, sizeof head);
    unsigned version = static_cast<unsigned char>(head[10]) | static_cast<unsigned>(static_cast<unsigned char>(head[11])) << 8;
    if (std::string(head, 4) != "!BDN" || (version != 14 && version != 15)) continue;
    fs::path to = fs::path(argv[1]) / ("ansi-" + e.path().filename().string());
    fs::copy_file(e.path(), to, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (ec) {
      std::fprintf(stderr, "cannot copy %s: %s\n", e.path().c_str(), ec.message().c_str());
      return 1;
    }
  }
#endif
  return 0;
}
