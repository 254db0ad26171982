#include "client/cli/value_text.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "platform/automation/json_codec.h"

#include "client/remote_object.h"

namespace vnex::cli {

using automation::VT;

namespace {

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string EnumName(int32_t value, const std::string& enumName, const automation::TypeLibrary& lib) {
  for (const automation::EnumInfo* e : lib.Enums()) {
    if (e->name != enumName) continue;
    for (const auto& [n, v] : e->values)
      if (v == value) return n;
  }
  return {};
}

}  // namespace

std::string ValueText(const automation::Variant& v, const automation::TypeDesc& type,
                      const automation::TypeLibrary& lib) {
  switch (v.type()) {
    case VT::Empty: return "(empty)";
    case VT::Null: return "Null";
    case VT::Missing: return "(missing)";
    case VT::Bool: return v.AsBool() ? "True" : "False";
    case VT::I2:
    case VT::I4: {
      int32_t n = v.type() == VT::I2 ? v.AsI2() : v.AsI4();
      std::string name = type.name.empty() ? std::string() : EnumName(n, type.name, lib);
      return name.empty() ? std::to_string(n) : fmt::format("{} ({})", n, name);
    }
    case VT::R8: return fmt::format("{}", v.AsR8());
    case VT::Cy: return v.AsCy().ToString();
    case VT::Date: return automation::OleDateToIso(v.AsDate());
    case VT::Str: return Quoted(v.AsStr());
    case VT::Bytes: return fmt::format("<{} bytes>", v.AsBytes().size());
    case VT::Array: {
      std::string out = "[";
      for (const automation::Variant& e : v.AsArray()) {
        if (out.size() > 1) out += ", ";
        out += ValueText(e, {}, lib);
      }
      return out + "]";
    }
    case VT::Object: {
      if (!v.AsObject()) return "Nothing";
      if (auto* r = dynamic_cast<client::RemoteObject*>(v.AsObject().get()))
        return fmt::format("<{} {}>", r->Class().name, r->Id());
      return "<" + v.AsObject()->Class().name + ">";
    }
    case VT::Variant: break;
  }
  return "?";
}

nlohmann::ordered_json PlainJson(const automation::Variant& v) {
  switch (v.type()) {
    case VT::Empty:
    case VT::Null:
    case VT::Missing: return nullptr;
    case VT::Bool: return v.AsBool();
    case VT::I2: return v.AsI2();
    case VT::I4: return v.AsI4();
    case VT::R8: return v.AsR8();
    case VT::Cy: return nlohmann::ordered_json::parse(v.AsCy().ToString());
    case VT::Date: return automation::OleDateToIso(v.AsDate());
    case VT::Str: return v.AsStr();
    case VT::Bytes: return automation::Base64Encode(v.AsBytes());
    case VT::Array: {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const automation::Variant& e : v.AsArray()) a.push_back(PlainJson(e));
      return a;
    }
    case VT::Object: {
      if (!v.AsObject()) return nullptr;
      nlohmann::ordered_json o{{"class", v.AsObject()->Class().name}};
      if (auto* r = dynamic_cast<client::RemoteObject*>(v.AsObject().get())) o["id"] = r->Id();
      return o;
    }
    case VT::Variant: break;
  }
  return nullptr;
}

std::string SizeText(double bytes, SizeUnits units) {
  if (units == SizeUnits::Bytes) return WholeNumber(bytes);
  const bool si = units == SizeUnits::Si;
  const double step = si ? 1000 : 1024;
  const char* iec[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  const char* dec[] = {"B", "kB", "MB", "GB", "TB"};
  int u = 0;
  while (bytes >= step && u < 4) {
    bytes /= step;
    ++u;
  }
  const char* unit = si ? dec[u] : iec[u];
  char buf[32];
  if (u == 0) std::snprintf(buf, sizeof buf, "%.0f %s", bytes, unit);
  else std::snprintf(buf, sizeof buf, "%.1f %s", bytes, unit);
  return buf;
}

std::string HumanSize(double bytes) { return SizeText(bytes, SizeUnits::Iec); }

std::string IsoUtc(automation::OleDate date) { return automation::OleDateToIso(date) + "+00:00"; }

automation::OleDate NowUtc() { return automation::OleDateFromUnix(static_cast<double>(std::time(nullptr))); }

std::string WholeNumber(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", d);
  return buf;
}

}  // namespace vnex::cli
