// The columns every table context carries for its own bookkeeping: the row id
// and the row version (MS-PST 2.3.4.4.1). They are the LTP's, not the
// messages'.
#pragma once

#include <cstdint>

namespace vnex::pst {

inline constexpr uint32_t kLtpRowId = 0x67F20003;
inline constexpr uint32_t kLtpRowVer = 0x67F30003;

}  // namespace vnex::pst
