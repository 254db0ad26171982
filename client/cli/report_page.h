// The page of `vnex report`: one self-contained HTML file (styles and
// script inline, written here; no network) that draws the data the command
// gathered. Every text of the data is outside input (folder names, owners,
// file names): it travels as JSON inside a script element of type
// application/json, escaped so that it cannot end that element, and the
// page's script puts it into the document as text only.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vnex::cli {

// The whole page for `data`; `nonce` allows the page's own script under
// its content security policy (any other script is refused).
std::string ReportPage(const nlohmann::ordered_json& data, const std::string& nonce);

// `json` as text that is safe inside <script>: "<", ">" and "&" as \u escapes.
std::string ScriptSafeJson(const nlohmann::ordered_json& json);

}  // namespace vnex::cli
