#include "platform/automation/json_codec.h"

#include <glib.h>

#include <cmath>
#include <cstring>

namespace vnex::automation {
namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

Json Tagged(const char* t) { return Json{{"$t", t}}; }

Error Bad(const std::string& what) { return MakeError("Bad value on the wire: " + what, "wire"); }

}  // namespace

bool JsonDepthWithin(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

std::string Base64Encode(const Bytes& d) {
  // GLib's coder: 1.0-2.6x the table loop it replaced (48 B to 4 KiB), the
  // same at 1 MiB.
  std::string out((d.size() / 3 + 1) * 4 + 4, '\0');
  gint state = 0, save = 0;
  gsize n = g_base64_encode_step(d.data(), d.size(), FALSE, out.data(), &state, &save);
  n += g_base64_encode_close(FALSE, out.data() + n, &state, &save);
  out.resize(n);
  return out;
}

Result<Bytes> Base64Decode(const std::string& s) {
  // GLib decodes whatever it is given, skipping what is not base64: the text
  // is checked first (the alphabet, whole quads, padding only at the end).
  if (s.size() % 4 != 0) return Bad("base64 length");
  size_t pad = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '=') {
      if (i + 3 < s.size() || i % 4 < 2) return Bad("base64 padding");
      ++pad;
      continue;
    }
    if (pad) return Bad("base64 padding");
    if (!std::strchr(kB64, c) || c == '\0') return Bad("base64 character");
  }
  Bytes out(s.size() / 4 * 3);
  gint state = 0;
  guint save = 0;
  gsize n = g_base64_decode_step(s.data(), s.size(), out.data(), &state, &save);
  out.resize(n);
  return out;
}

Json VariantToJson(const Variant& v, const ObjectEncoder& enc) {
  switch (v.type()) {
    case VT::Empty: return nullptr;
    case VT::Null: return Tagged("null");
    case VT::Missing: return Tagged("missing");
    case VT::Bool: return v.AsBool();
    case VT::I2: { Json j = Tagged("i2"); j["v"] = v.AsI2(); return j; }
    case VT::I4: return v.AsI4();
    case VT::R8: {
      double d = v.AsR8();
      if (std::isfinite(d)) return d;
      Json j = Tagged("r8");
      j["v"] = std::isnan(d) ? "nan" : (d > 0 ? "inf" : "-inf");
      return j;
    }
    case VT::Cy: { Json j = Tagged("cy"); j["v"] = v.AsCy().ToString(); return j; }
    case VT::Date: {
      Json j = Tagged("date");
      j["v"] = v.AsDate().days;
      j["iso"] = OleDateToIso(v.AsDate());
      return j;
    }
    case VT::Str: return v.AsStr();
    case VT::Bytes: { Json j = Tagged("bytes"); j["v"] = Base64Encode(v.AsBytes()); return j; }
    case VT::Array: {
      Json a = Json::array();
      for (const Variant& e : v.AsArray()) a.push_back(VariantToJson(e, enc));
      return a;
    }
    case VT::Object: {
      if (!v.AsObject() || !enc) { Json j = Tagged("obj"); j["id"] = nullptr; return j; }
      Json j = enc(v.AsObject());
      j["$t"] = "obj";
      return j;
    }
    case VT::Variant: break;
  }
  return nullptr;
}

Result<Variant> JsonToVariant(const Json& j, const ObjectDecoder& dec) {
  switch (j.type()) {
    case Json::value_t::null: return Variant();
    case Json::value_t::boolean: return Variant(j.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      if (j.is_number_unsigned()) {
        uint64_t u = j.get<uint64_t>();
        if (u <= INT32_MAX) return Variant(static_cast<int32_t>(u));
        return Variant(static_cast<double>(u));
      }
      int64_t i = j.get<int64_t>();
      if (i >= INT32_MIN && i <= INT32_MAX) return Variant(static_cast<int32_t>(i));
      return Variant(static_cast<double>(i));
    }
    case Json::value_t::number_float: return Variant(j.get<double>());
    case Json::value_t::string: return Variant(j.get<std::string>());
    case Json::value_t::array: {
      std::vector<Variant> out;
      out.reserve(j.size());
      for (const Json& e : j) {
        auto v = JsonToVariant(e, dec);
        if (!v) return v.error();
        out.push_back(std::move(v).value());
      }
      return Variant(std::move(out));
    }
    case Json::value_t::object: {
      auto t = j.find("$t");
      if (t == j.end() || !t->is_string()) return Bad("object without a \"$t\" tag");
      const std::string tag = t->get<std::string>();
      auto val = j.find("v");
      if (tag == "null") return Variant::Null();
      if (tag == "missing") return Variant::Missing();
      if (tag == "obj") {
        auto id = j.find("id");
        if (id == j.end() || id->is_null()) return Variant::Nothing();
        if (!dec) return Bad("object reference where none is accepted");
        auto o = dec(j);
        if (!o) return o.error();
        return Variant(std::move(o).value());
      }
      if (val == j.end()) return Bad("\"" + tag + "\" without \"v\"");
      if (tag == "i2") {
        if (!val->is_number_integer()) return Bad("i2 value");
        if (val->is_number_unsigned() && val->get<uint64_t>() > uint64_t{INT16_MAX}) return Bad("i2 out of range");
        int64_t i = val->get<int64_t>();
        if (i < INT16_MIN || i > INT16_MAX) return Bad("i2 out of range");
        return Variant(static_cast<int16_t>(i));
      }
      if (tag == "cy") {
        if (val->is_string()) {
          auto c = Currency::Parse(val->get<std::string>());
          if (!c) return c.error();
          return Variant(*c);
        }
        if (val->is_number()) {
          auto c = Currency::FromDouble(val->get<double>());
          if (!c) return c.error();
          return Variant(*c);
        }
        return Bad("cy value");
      }
      if (tag == "date") {
        if (val->is_number()) {
          // The range automation dates allow (years 100 to 9999), as a conversion to a date checks it.
          double days = val->get<double>();
          if (!(days >= -657434.0 && days < 2958466.0)) return Bad("date out of range");
          return Variant(OleDate{days});
        }
        if (val->is_string()) {
          auto d = OleDateFromIso(val->get<std::string>());
          if (!d) return d.error();
          return Variant(*d);
        }
        return Bad("date value");
      }
      if (tag == "bytes") {
        if (!val->is_string()) return Bad("bytes value");
        auto b = Base64Decode(val->get<std::string>());
        if (!b) return b.error();
        return Variant(std::move(b).value());
      }
      if (tag == "r8") {
        if (val->is_number()) return Variant(val->get<double>());
        std::string s = val->is_string() ? val->get<std::string>() : "";
        if (s == "nan") return Variant(std::nan(""));
        if (s == "inf") return Variant(HUGE_VAL);
        if (s == "-inf") return Variant(-HUGE_VAL);
        return Bad("r8 value");
      }
      return Bad("unknown tag \"" + tag + "\"");
    }
    default: return Bad("unsupported JSON value");
  }
}

Json TypeDescToJson(const TypeDesc& t) {
  Json j{{"vt", VTName(t.vt)}};
  if (!t.name.empty()) j["name"] = t.name;
  return j;
}

namespace {
Json InterfaceToJson(const InterfaceInfo& iface) {
  Json members = Json::array();
  for (const MemberInfo& m : iface.members) {
    Json jm{{"name", m.name}, {"dispid", m.dispid}};
    Json kinds = Json::array();
    if (m.isMethod) kinds.push_back("call");
    if (m.putFirst && m.canPut) kinds.push_back("put");
    if (m.canGet) kinds.push_back("get");
    if (!m.putFirst && m.canPut) kinds.push_back("put");
    jm["kinds"] = kinds;
    jm["type"] = TypeDescToJson(m.type);
    Json params = Json::array();
    for (const ParamInfo& p : m.params)
      params.push_back(Json{{"name", p.name}, {"type", TypeDescToJson(p.type)}, {"optional", p.optional},
                            {"byref", p.byref}});
    jm["params"] = params;
    members.push_back(jm);
  }
  return Json{{"name", iface.name}, {"dispatchOnly", iface.dispatchOnly}, {"members", members}};
}
}  // namespace

Json TypeLibraryToJson(const TypeLibrary& lib) {
  Json classes = Json::array();
  for (const ClassInfo* c : lib.Classes()) {
    Json jc{{"name", c->name}, {"creatable", c->creatable}, {"snapshot", c->snapshot},
            {"interface", InterfaceToJson(c->iface)}};
    if (!c->progid.empty()) jc["progid"] = c->progid;
    if (c->events) jc["events"] = InterfaceToJson(*c->events);
    classes.push_back(jc);
  }
  Json enums = Json::array();
  for (const EnumInfo* e : lib.Enums()) {
    Json vals = Json::array();
    for (auto& [n, v] : e->values) vals.push_back(Json{{"name", n}, {"value", v}});
    enums.push_back(Json{{"name", e->name}, {"values", vals}});
  }
  return Json{{"name", lib.Name()}, {"version", lib.Version()}, {"classes", classes}, {"enums", enums}};
}

}  // namespace vnex::automation
