// The rows of a directory search, read as an ADO recordset is read.
//
// A new recordset stands on its first row; an empty one is at both BOF and
// EOF. Fields are the attributes that the command asked for, by name without
// regard to ASCII case; "distinguishedName" always gives the entry's DN.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/ldap/ldap_connection.h"

namespace vnex::ldap {

// ADO's error numbers for the situations a reader meets.
inline constexpr int32_t kAdoErrNoCurrentRecord = static_cast<int32_t>(0x800A0BCDu);  // 3021
inline constexpr int32_t kAdoErrItemNotFound = static_cast<int32_t>(0x800A0CC1u);     // 3265
inline constexpr int32_t kAdoErrClosed = static_cast<int32_t>(0x800A0E78u);           // 3704
inline constexpr int32_t kErrInvalidUseOfNull = static_cast<int32_t>(0x800A005Eu);    // 94

class Recordset {
 public:
  Recordset() = default;  // closed
  Recordset(std::vector<std::string> fields, std::vector<LdapEntry> rows);

  bool IsOpen() const { return mOpen; }
  // True past the last row (and always for an empty or closed recordset).
  bool Eof() const { return !mOpen || mRow >= mRows.size(); }
  // True before the first row: only for an empty or closed recordset here,
  // since rows are only read forwards.
  bool Bof() const { return !mOpen || mRows.empty(); }
  size_t RecordCount() const { return mRows.size(); }

  // The values of a field on the current row; empty when the row has no value
  // (a Null field). Fails at BOF/EOF, or for a field the command did not ask for.
  Result<std::vector<std::string>> Values(std::string_view field) const;
  // The first value as text; fails like Values, and for a Null field.
  Result<std::string> Text(std::string_view field) const;
  // Moves to the next row; fails when already at EOF.
  Result<void> MoveNext();
  void Close();

  const std::vector<std::string>& fields() const { return mFields; }

 private:
  std::vector<std::string> mFields;
  std::vector<LdapEntry> mRows;
  size_t mRow = 0;
  bool mOpen = false;
};

}  // namespace vnex::ldap
