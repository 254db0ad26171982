/*
 * Formats server and account rows as JSON, CSV or aligned text, returning a string and printing
 * nothing. JSON goes through Dump, and CSV passes text fields through CsvField. The text form
 * takes two passes over the rows: the first finds the widest cell of each padded column with
 * Width, the second writes the lines with Pad.
 */
#include "client/cli/tools/directory_output.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace vnex::cli::tools {

namespace {
// Width in code points, so that columns line up for non-ASCII names.
size_t Width(const std::string& s) {
  // Counts every byte except UTF-8 continuation bytes, which have the form 10xxxxxx. For "é" (C3
  // A9), C3 masks to C0 and counts, A9 masks to 80 and does not, so the width is 1.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string Pad(const std::string& s, size_t width) {
  const size_t w = Width(s);
  // Text that is already wide enough is returned whole, never cut. The test also keeps the
  // unsigned `width - w` from wrapping round to a huge length.
  return w >= width ? s : s + std::string(width - w, ' ');
}

// Names come from the directory: replace invalid UTF-8 rather than fail.
std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
}  // namespace

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    // Writes an extra quote before each quote in the text, so a"b becomes "a""b" with the outer
    // quotes.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string FormatServers(const std::vector<ServerRow>& rows, OutputForm form) {
  std::string out;
  switch (form) {
    case OutputForm::Json: {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const auto& r : rows)
        a.push_back({{"name", r.name}, {"version", r.version}, {"description", r.description}});
      return Dump(a);
    }
    case OutputForm::Csv:
      out = "Name,Version,Description\r\n";
      for (const auto& r : rows)
        out += CsvField(r.name) + "," + CsvField(r.version) + "," + CsvField(r.description) + "\r\n";
      return out;
    case OutputForm::Text: {
      if (rows.empty()) return "No servers were reported.\n";
      // Starting from the header's widths keeps the columns aligned when every value is shorter
      // than its heading.
      size_t wName = Width("Name"), wVersion = Width("Version");
      for (const auto& r : rows) {
        wName = std::max(wName, Width(r.name));
        wVersion = std::max(wVersion, Width(r.version));
      }
      out = Pad("Name", wName) + "  " + Pad("Version", wVersion) + "  Description\n";
      // The last column is not padded, so lines get no trailing blanks.
      for (const auto& r : rows) out += Pad(r.name, wName) + "  " + Pad(r.version, wVersion) + "  " + r.description + "\n";
      return out;
    }
  }
  // Reached only if `form` holds none of the enumerators; the result is then empty.
  return out;
}

std::string FormatAccounts(const std::string& server, const std::vector<AccountRow>& rows, OutputForm form) {
  std::string out;
  switch (form) {
    case OutputForm::Json: {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const auto& r : rows) a.push_back({{"index", r.index}, {"account", r.account}, {"homeserver", r.homeserver}});
      nlohmann::ordered_json doc = {{"server", server}, {"accounts", std::move(a)}};
      return Dump(doc);
    }
    case OutputForm::Csv:
      out = "Index,Account,Homeserver\r\n";
      for (const auto& r : rows)
        out += std::to_string(r.index) + "," + CsvField(r.account) + "," + CsvField(r.homeserver) + "\r\n";
      return out;
    case OutputForm::Text: {
      if (rows.empty()) return "No accounts on " + server + ".\n";
      size_t wIndex = Width("#"), wAccount = Width("Account");
      for (const auto& r : rows) {
        // The decimal digits are ASCII, so the byte count equals the width. With indexes 1 to 10
        // the column is 2 wide.
        wIndex = std::max(wIndex, std::to_string(r.index).size());
        wAccount = std::max(wAccount, Width(r.account));
      }
      out = Pad("#", wIndex) + "  " + Pad("Account", wAccount) + "  Homeserver\n";
      for (const auto& r : rows)
        out += Pad(std::to_string(r.index), wIndex) + "  " + Pad(r.account, wAccount) + "  " + r.homeserver + "\n";
      return out;
    }
  }
  return out;
}

}  // namespace vnex::cli::tools
