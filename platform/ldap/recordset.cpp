#include "platform/ldap/recordset.h"

#include <algorithm>

#include "platform/base/ascii.h"

namespace vnex::ldap {

namespace {

constexpr const char* kSource = "ADODB.Recordset";

}  // namespace

Recordset::Recordset(std::vector<std::string> fields, std::vector<LdapEntry> rows)
    : mFields(std::move(fields)), mRows(std::move(rows)), mOpen(true) {}

Result<std::vector<std::string>> Recordset::Values(std::string_view field) const {
  if (!mOpen)
    return MakeError("Operation is not allowed when the object is closed.", kSource, kAdoErrClosed);
  auto known = std::find_if(mFields.begin(), mFields.end(),
                            [&](const std::string& f) { return AsciiEqualsNoCase(f, field); });
  if (known == mFields.end())
    return MakeError("Item cannot be found in the collection corresponding to the requested name "
                     "or ordinal.",
                     kSource, kAdoErrItemNotFound);
  if (Eof())
    return MakeError("Either BOF or EOF is True, or the current record has been deleted. "
                     "Requested operation requires a current record.",
                     kSource, kAdoErrNoCurrentRecord);
  const LdapEntry& row = mRows[mRow];
  if (AsciiEqualsNoCase(field, "distinguishedName")) return std::vector<std::string>{row.dn};
  if (const auto* v = row.Find(field)) return *v;
  return std::vector<std::string>{};
}

Result<std::string> Recordset::Text(std::string_view field) const {
  auto values = Values(field);
  if (!values.ok()) return values.error();
  if (values->empty()) return MakeError("Invalid use of Null", kSource, kErrInvalidUseOfNull);
  return values->front();
}

Result<void> Recordset::MoveNext() {
  if (Eof())
    return MakeError("Either BOF or EOF is True, or the current record has been deleted. "
                     "Requested operation requires a current record.",
                     kSource, kAdoErrNoCurrentRecord);
  ++mRow;
  return Ok();
}

void Recordset::Close() {
  mOpen = false;
  mRows.clear();
  mRow = 0;
}

}  // namespace vnex::ldap
