#include "scan/read_losses.h"

namespace vnex::scan {

namespace {

const char* const kNames[ReadLosses::kKinds][2] = {
    {"subfolder list", "subfolder lists"}, {"message list", "message lists"}, {"message", "messages"},
    {"attachment list", "attachment lists"}, {"attachment", "attachments"}};

}  // namespace

void ReadLosses::Clear() {
  mCounts = {};
  mNamed.clear();
}

void ReadLosses::Note(Kind kind, const std::string& where, const Error& error) {
  ++mCounts[kind];
  if (mNamed.size() < kMaxNamed) mNamed.push_back(where + ": " + error.description);
}

int64_t ReadLosses::Total() const {
  int64_t n = 0;
  for (int64_t c : mCounts) n += c;
  return n;
}

std::string ReadLosses::Summary(const std::string& whole) const {
  int64_t total = Total();
  if (total == 0) return "";
  std::string kinds;
  for (int k = 0; k < kKinds; ++k) {
    if (mCounts[k] == 0) continue;
    if (!kinds.empty()) kinds += ", ";
    kinds += std::to_string(mCounts[k]) + " " + kNames[k][mCounts[k] == 1 ? 0 : 1];
  }
  return std::to_string(total) + (total == 1 ? " part" : " parts") + " of " + whole + " could not be read (" + kinds +
         "); the first: " + mNamed.front();
}

std::vector<std::string> ReadLosses::Lines() const {
  std::vector<std::string> lines = mNamed;
  int64_t more = Total() - static_cast<int64_t>(mNamed.size());
  if (more > 0) lines.push_back("and " + std::to_string(more) + " more");
  return lines;
}

}  // namespace vnex::scan
