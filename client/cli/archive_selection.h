// The selection rule of `vnex archive`: which attachments an archive takes,
// by size, age and extension. The archive applies it to a fresh scan; the
// report applies it to a stored run to show what an archive would free.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "platform/automation/oledate.h"
#include "platform/base/result.h"

namespace vnex::cli {

// "1048576", "512k", "1M", "1.5G" (k, M and G are 1024, 1024^2, 1024^3).
Result<int64_t> ParseSize(const std::string& text);

// "pdf,.DOCX, zip" -> {"pdf","docx","zip"}.
std::set<std::string> ExtensionSet(const std::string& list);

struct ArchiveRule {
  int64_t minSize = 1024 * 1024;
  double olderThanDays = -1;  // negative: no limit
  std::set<std::string> include, exclude;  // lower case, without the dot
};

// Whether an attachment of `size` bytes, extension `ext`, of a message
// created `created` (0: unknown) is selected, `now` being today's date.
bool Selects(const ArchiveRule& rule, int64_t size, automation::OleDate created, const std::string& ext,
             automation::OleDate now);

}  // namespace vnex::cli
