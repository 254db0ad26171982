// What a walk could not read of a store: a folder's subfolders or messages,
// a message, a message's attachments, an attachment. Every step of the walk
// runs with errors ignored and each log line clears the error it shows, so
// without this tally a damaged file would give short counts and no failure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace vnex::scan {

class ReadLosses {
 public:
  enum Kind { kSubfolders, kMessages, kMessage, kAttachments, kAttachment, kKinds };

  void Clear();
  // Counts one part of kind that could not be read; `where` names it (a
  // folder's display path, a message's subject) and the error says why.
  void Note(Kind kind, const std::string& where, const Error& error);
  int64_t Total() const;
  // "12 parts of <whole> could not be read (1 message list, 11 attachment
  // lists); the first: <where>: <why>"; empty when nothing was lost.
  // `whole` names what was walked ("the file", "the mailbox").
  std::string Summary(const std::string& whole) const;
  // One line per part noted (the first kMaxNamed), then how many more.
  std::vector<std::string> Lines() const;

  static constexpr size_t kMaxNamed = 200;

 private:
  std::array<int64_t, kKinds> mCounts{};
  std::vector<std::string> mNamed;
};

}  // namespace vnex::scan
