#include "actions/files.h"

#include <cctype>

#include "common/component_session.h"
#include "common/mod/vnex_mod.h"
#include "platform/automation/apartment.h"
#include "platform/automation/dispatch.h"
#include "platform/base/ascii.h"

namespace vnex::actions {

using automation::InterfaceBuilder;

const automation::ClassInfo& Files::ClassDef() {
  static const automation::ClassInfo info = [] {
    automation::ClassInfo c;
    c.name = "Files";
    c.progid = "VnExchange.Files";
    c.creatable = true;
    c.factory = [] { return automation::ObjectRef(automation::MakeRef<Files>()); };
    c.iface = InterfaceBuilder<Files>("_Files")
                  .Method<&Files::Copy>("Copy", {"UID", "Filename", "Destination", "Action", "Account",
                                                 "Homeserver", "PSTPath"})
                  .GetPut<&Files::GetLastError, &Files::PutLastError>("LastError")
                  .GetPut<&Files::GetLogging, &Files::PutLogging>("Logging")
                  .Build();
    return c;
  }();
  return info;
}

Files::Files() {
  mLastError = "";
  if (auto s = NewComponentSession()) mSession = std::move(s).value();
  else mSessionError = s.error().description;
  VnEx_Mod::SetLoggingFlag(false);
}

void Files::Teardown() {
  // The temporary PST profile stays: only a Folder's teardown removes it.
  mSession.reset();
}

bool Files::GetLogging() { return VnEx_Mod::LoggingFlag(); }
void Files::PutLogging(bool v) { VnEx_Mod::SetLoggingFlag(v); }

bool Files::Fail(const std::string& text) {
  mLastError = text;
  return false;
}

std::string Files::PstFileOf(const std::string& pstPath) {
  const std::string lower = AsciiLower(pstPath);
  for (size_t at = lower.find(".pst"); at != std::string::npos; at = lower.find(".pst", at + 1)) {
    if (at + 4 < lower.size() && (lower[at + 4] == '\\' || lower[at + 4] == '/')) return pstPath.substr(0, at + 4);
  }
  return {};
}

}  // namespace vnex::actions
