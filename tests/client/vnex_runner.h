// Test support: running vnex as a user does, and the cases of a second user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vnex::client::testing {

struct Outcome {
  int rc = -1;
  std::string out, err;
};

// Runs `vnex --no-start args...`: the test's own server answers, or nothing does.
Outcome Vnex(std::vector<std::string> args);

// The lines of a --json output, each parsed; a line that is not JSON stays
// as a discarded value, so that a test sees it.
std::vector<nlohmann::json> JsonLines(const std::string& text);

// An attachment (FileType 0) record of a --json scan output.
struct AttachmentRecord {
  std::string uid;
  std::string message;  // the uid up to its "-"
  std::string folder, filename, ext;
  std::string created;  // "" when the record has no date
  int64_t size = 0;
};

// The attachment records of vnex scan or pst --json output, in output order.
std::vector<AttachmentRecord> AttachmentRecords(const std::string& text);

// The whole content of the file at `p` ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path& p);

// Whether the cases of another user (files owned by, processes run as,
// nobody) can run: as root. Elsewhere they are left out, except under
// CI=true, where CI runs as root and leaving them out is a test failure.
bool CanActAsAnotherUser();

inline constexpr uid_t kNobody = 65534;

}  // namespace vnex::client::testing
