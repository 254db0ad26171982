#include "tests/client/vnex_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/client/server_process.h"

namespace vnex::client::testing {

Outcome Vnex(std::vector<std::string> args) {
  args.insert(args.begin(), {VNEX_PATH, "--no-start"});
  Outcome o;
  o.rc = RunCommand(args, &o.out, &o.err);
  return o;
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out;
}

std::vector<AttachmentRecord> AttachmentRecords(const std::string& text) {
  std::vector<AttachmentRecord> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j["type"] != "record" || j["fileType"] != 0) continue;
    AttachmentRecord r;
    r.uid = j["uid"];
    r.message = r.uid.substr(0, r.uid.find('-'));
    r.folder = j["folder"];
    r.filename = j["filename"];
    r.ext = j["ext"];
    r.created = j["created"].is_null() ? "" : j["created"].get<std::string>();
    r.size = static_cast<int64_t>(j["size"].get<double>());
    out.push_back(r);
  }
  return out;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool CanActAsAnotherUser() {
  if (::geteuid() == 0) return true;
  const char* ci = std::getenv("CI");
  if (ci && std::string(ci) == "true") ADD_FAILURE() << "CI runs as root: the cases of another user must run";
  return false;
}

}  // namespace vnex::client::testing
