// Gathering the rows of `vnex accounts` and `vnex servers` through the
// automation interface, so that the same code serves a component of this
// process and a remote one (client/remote_object.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/cli/tools/directory_output.h"
#include "platform/automation/object.h"
#include "platform/base/result.h"
#include "platform/automation/variant.h"

namespace vnex::cli::tools {

// Sets Account and Server of `exAccounts` (an ExAccounts object), calls
// GetAccounts once and returns the accounts found: all of them (Item 1 to
// Count), or with `index` only the record GetAccounts(index) returned (none
// when it returned nothing). Fails when a member call fails, and when the
// walk found nothing and LastError says why (a failed logon).
Result<std::vector<AccountRow>> ListAccounts(automation::Object& exAccounts, const std::string& account,
                                             const std::string& server, std::optional<int16_t> index = {});

// The row of one Server event from its arguments (Name, Version,
// Description); fails when they are not three texts.
Result<ServerRow> ServerRowOf(const std::vector<automation::Variant>& args);

}  // namespace vnex::cli::tools
