// Variants as JSON, as the wire carries them.
//
// Natural JSON where that is lossless (empty as null, booleans, 32-bit
// integers, doubles, strings, arrays); a small tagged object otherwise:
//   {"$t":"i2","v":5}            16-bit integer
//   {"$t":"cy","v":"12.5"}       currency, as exact decimal text
//   {"$t":"date","v":45000.5,"iso":"2023-03-15T12:00:00"}
//   {"$t":"bytes","v":"<base64>"}
//   {"$t":"null"} {"$t":"missing"} {"$t":"r8","v":"nan"}
//   {"$t":"obj","id":7,"class":"File","props":{...}}   ({"$t":"obj","id":null}: no object)
// Integers beyond 32 bits decode as doubles, as late-bound callers expect.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/automation/typeinfo.h"
#include "platform/automation/variant.h"

namespace vnex::automation {

using Json = nlohmann::json;

// Encodes an object reference (never null when called); the codec adds "$t".
using ObjectEncoder = std::function<Json(const ObjectRef&)>;
// Decodes {"$t":"obj",...} with a non-null id.
using ObjectDecoder = std::function<Result<ObjectRef>(const Json&)>;

Json VariantToJson(const Variant& v, const ObjectEncoder& enc = nullptr);
Result<Variant> JsonToVariant(const Json& j, const ObjectDecoder& dec = nullptr);

// Whether the JSON text `text` nests arrays and objects at most `limit` deep
// (a scalar is depth 0, `[1]` depth 1). A loop over the bytes, so that text
// from outside can be refused before anything recursive (the copy, the
// destruction and the decoding of a parsed value all recurse) sees it.
// Brackets inside strings do not count; malformed text is judged by the same
// count and left for the parser to refuse.
bool JsonDepthWithin(std::string_view text, size_t limit);

std::string Base64Encode(const Bytes& data);
Result<Bytes> Base64Decode(const std::string& text);

// The type library as data for clients and for the registration file.
Json TypeLibraryToJson(const TypeLibrary& lib);
Json TypeDescToJson(const TypeDesc& t);

}  // namespace vnex::automation
