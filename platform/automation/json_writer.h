// JsonWriter: JSON text written straight into a string, without building a
// tree first. The wire's hot path (events with their records, invoke
// replies) writes through it; the rest may still build nlohmann values and
// append them with Raw().
//
//   std::string text;
//   JsonWriter w(text);
//   w.BeginObject();
//   w.Key("id"); w.Int(7);
//   w.Key("args"); w.BeginArray(); w.String("x"); w.EndArray();
//   w.EndObject();                       // {"id":7,"args":["x"]}
//
// Commas are the writer's business; the caller keeps keys and values paired
// and the brackets balanced. Strings are UTF-8: bytes that are not valid
// UTF-8 become U+FFFD, as the tree's dump does with its replace handler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/variant.h"

namespace vnex::automation {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : mOut(out) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // An object's key; the value written next belongs to it.
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void UInt(uint64_t v);
  // A finite double, always with a fraction or an exponent ("2.0"), in the
  // shortest form that reads back as the same number.
  void Double(double v);
  void Bool(bool v);
  void Null();
  // Text that is one complete JSON value already.
  void Raw(std::string_view json);

 private:
  void Open(char c);
  void Close(char c);
  void BeforeValue();

  std::string& mOut;
  // Per open bracket: whether a value has been written inside it yet.
  std::vector<bool> mHasItem;
  bool mAfterKey = false;
};

// Writes the JSON of one object reference, the fields after "$t":"obj"
// (never called with no object).
using ObjectWriter = std::function<void(JsonWriter&, const ObjectRef&)>;

// A variant in the wire's encoding (the same text VariantToJson gives).
void WriteVariant(JsonWriter& w, const Variant& v, const ObjectWriter& objects = nullptr);

// Appends `s` with JSON's string escapes (no quotes), invalid UTF-8 replaced.
void AppendJsonEscaped(std::string& out, std::string_view s);

}  // namespace vnex::automation
