// A realistic sample PST, for `vnex sample pst FILE` and for demonstrations:
// the usual Outlook folders, a few project folders nested below the Inbox,
// messages spread over a year with bodies, recipients, read and unread
// flags, some attachments of several kinds and one forwarded message.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/result.h"

namespace vnex::pst {

struct SampleOptions {
  uint32_t messages = 200;  // in all folders together
  uint32_t seed = 1;        // the same seed writes the same contents
};

// Writes the sample to path (replacing it).
Result<void> WriteSamplePst(const std::string& path, const SampleOptions& options = {});

}  // namespace vnex::pst
