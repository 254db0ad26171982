// Test support: a small PST file written by the engine's builder.
#pragma once

#include <filesystem>

namespace vnex::client::testing {

// One folder "Inbox" of `messages` messages with two attachments each:
// "first <i>.txt" (1500 bytes) and "second <i>.bin" (900 bytes). Returns
// false (with a test failure) when the file cannot be written.
bool WriteSmallPst(const std::filesystem::path& path, int messages);

}  // namespace vnex::client::testing
