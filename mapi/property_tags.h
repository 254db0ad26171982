// The property tags of platform/base/property_tags.h as the session library
// names them (vnex::mapi::PR_SUBJECT and so on), and the session library's own
// codes.
#pragma once

#include <cstdint>

#include "platform/base/property_tags.h"

namespace vnex::mapi {

using namespace vnex::tags;

// MAPI's best-access flag for opening a message.
inline constexpr int32_t MAPI_BEST_ACCESS = 16;

// Store attribute codes.
inline constexpr int32_t kStoreUnknown = 0;
inline constexpr int32_t kStorePstAnsi = 1;
inline constexpr int32_t kStorePstUnicode = 2;
inline constexpr int32_t kStorePrimaryMailbox = 3;
inline constexpr int32_t kStoreDelegateMailbox = 4;
inline constexpr int32_t kStorePublicFolders = 5;

}  // namespace vnex::mapi
