#include "tests/client/small_pst.h"

#include <gtest/gtest.h>

#include "mapi/pst/builder/pst_builder.h"

namespace vnex::client::testing {

bool WriteSmallPst(const std::filesystem::path& path, int messages) {
  auto b = pst::PstBuilder::Create(path.string());
  if (!b) {
    ADD_FAILURE() << b.error().description;
    return false;
  }
  auto inbox = (*b)->AddFolder((*b)->ipmSubtree(), "Inbox");
  if (!inbox) {
    ADD_FAILURE() << inbox.error().description;
    return false;
  }
  for (int i = 0; i < messages; ++i) {
    pst::BuildMessage m;
    m.subject = "Message " + std::to_string(i);
    m.body = "Text of message " + std::to_string(i);
    m.attachments.push_back({"first " + std::to_string(i) + ".txt", std::string(1500, static_cast<char>('a' + i % 26)), ""});
    m.attachments.push_back({"second " + std::to_string(i) + ".bin", std::string(900, static_cast<char>('A' + i % 26)), ""});
    if (auto r = (*b)->AddMessage(*inbox, m); !r) {
      ADD_FAILURE() << r.error().description;
      return false;
    }
  }
  if (auto r = (*b)->Finish(); !r) {
    ADD_FAILURE() << r.error().description;
    return false;
  }
  return true;
}

}  // namespace vnex::client::testing
