/*
 * Reads accounts and Server events through named automation members and turns them into plain
 * rows. ListAccounts sets the query properties, calls GetAccounts and passes each object it gets
 * to RowOf, while ServerRowOf works on event arguments alone. The first failing call ends the
 * work, and its error is returned in place of the rows gathered so far.
 */
#include "client/cli/tools/directory_listing.h"

#include "platform/automation/dispatch.h"

namespace vnex::cli::tools {

namespace {
constexpr const char* kSource = "vnex.directory.tools";

Result<std::string> TextProperty(automation::Object& o, const std::string& name) {
  auto v = automation::GetProperty(o, name);
  if (!v) return v.error();
  return v->ToStr();
}

// The account of an ExAccount reference; nothing for no object.
Result<std::optional<AccountRow>> RowOf(const automation::Variant& v, int32_t index) {
  auto obj = v.ToObject();
  if (!obj) return obj.error();
  // A null reference is a success without a row, so callers can tell it from a failed read and
  // skip it.
  if (!*obj) return std::optional<AccountRow>();
  auto name = TextProperty(**obj, "Account");
  if (!name) return name.error();
  auto home = TextProperty(**obj, "Homeserver");
  if (!home) return home.error();
  return std::optional<AccountRow>(AccountRow{index, *name, *home});
}
}  // namespace

Result<std::vector<AccountRow>> ListAccounts(automation::Object& exAccounts, const std::string& account,
                                             const std::string& server, std::optional<int16_t> index) {
  if (auto r = automation::PutProperty(exAccounts, "Account", automation::Variant(account)); !r) return r.error();
  if (auto r = automation::PutProperty(exAccounts, "Server", automation::Variant(server)); !r) return r.error();
  std::vector<automation::Variant> args;
  // Without an index the argument list stays empty, and the result of GetAccounts is checked only
  // for an error; the rows then come from Count and Item.
  if (index) args.emplace_back(*index);
  auto first = automation::CallMethod(exAccounts, "GetAccounts", args);
  if (!first) return first.error();
  std::vector<AccountRow> rows;
  if (index) {
    auto row = RowOf(*first, *index);
    if (!row) return row.error();
    if (*row) rows.push_back(**row);
  } else {
    auto count = automation::GetProperty(exAccounts, "Count");
    if (!count) return count.error();
    auto n = count->ToI4();
    if (!n) return n.error();
    for (int32_t i = 1; i <= *n; ++i) {
      auto item = automation::GetProperty(exAccounts, "Item", {automation::Variant(static_cast<int16_t>(i))});
      if (!item) return item.error();
      // The row keeps its place in the list, so an empty item leaves a gap: if item 2 of 3 is
      // null, the rows have indexes 1 and 3.
      auto row = RowOf(*item, i);
      if (!row) return row.error();
      if (*row) rows.push_back(**row);
    }
  }
  // LastError is consulted only when no row was found, so it never discards rows. If it is empty
  // or cannot be read, the empty list is returned as a success.
  if (rows.empty()) {
    auto why = TextProperty(exAccounts, "LastError");
    if (why && !why->empty()) return MakeError(*why, kSource);
  }
  return rows;
}

Result<ServerRow> ServerRowOf(const std::vector<automation::Variant>& args) {
  if (args.size() != 3) return MakeError("A Server event has three arguments", kSource);
  ServerRow row;
  // The order here is the order of the event's arguments; the loop below fills the fields by
  // position.
  std::string* fields[] = {&row.name, &row.version, &row.description};
  for (size_t i = 0; i < 3; ++i) {
    auto text = args[i].ToStr();
    if (!text) return text.error();
    *fields[i] = std::move(*text);
  }
  return row;
}

}  // namespace vnex::cli::tools
