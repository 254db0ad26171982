// Test support: a PST of many small records, to watch what a long
// synchronous scan keeps alive. `messages` plain messages in the Inbox, every
// tenth with a small attachment.
#pragma once

#include <string>

#include "mapi/pst/builder/pst_builder.h"

namespace vnex::testing {

inline Result<void> WriteManyRecordsPst(const std::string& path, int messages) {
  auto b = pst::PstBuilder::Create(path);
  if (!b) return b.error();
  auto inbox = (*b)->AddFolder((*b)->ipmSubtree(), "Inbox");
  if (!inbox) return inbox.error();
  for (int i = 0; i < messages; ++i) {
    pst::BuildMessage m;
    m.subject = "m" + std::to_string(i);
    m.body = "x";
    m.creationTime = m.modificationTime = 133000000000000000ull + i * 10000000ull;
    if (i % 10 == 0) m.attachments.push_back({"a" + std::to_string(i) + ".txt", "attached", "text/plain"});
    if (auto r = (*b)->AddMessage(*inbox, m); !r) return r.error();
  }
  return (*b)->Finish();
}

}  // namespace vnex::testing
