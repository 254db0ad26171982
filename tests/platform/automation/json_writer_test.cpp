// The streaming writer gives the same JSON as the tree it replaces on the
// wire's hot path.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/automation/json_codec.h"
#include "platform/automation/json_writer.h"

using namespace vnex::automation;

TEST(JsonWriter, VariantsReadBackAsTheTreeWritesThem) {
  const Variant cases[] = {
      Variant(),
      Variant::Null(),
      Variant::Missing(),
      Variant(true),
      Variant(static_cast<int16_t>(-7)),
      Variant(INT32_MIN),
      Variant(2.0),
      Variant(0.1),
      Variant(-1e300),
      Variant(5e-324),
      Variant(std::nan("")),
      Variant(-HUGE_VAL),
      Variant(*Currency::Parse("-922337203685477.5808")),
      Variant(OleDate{45000.123456789}),
      Variant(OleDate{std::nan("")}),
      Variant(std::string("plain")),
      Variant(std::string("quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f nul \0 x", 52)),
      Variant(std::string("\x01\x1f\x7f")),
      Variant(std::string("\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")),  // é € 😀
      // Not UTF-8: a lone continuation, a cut sequence, an overlong form, a
      // surrogate, a value beyond U+10FFFF.
      Variant(std::string("a\x80z \xe2\x82 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xff")),
      Variant(Bytes{0, 1, 2, 250, 251}),
      Variant(std::vector<Variant>{Variant(1), Variant(std::string("x")), Variant(std::vector<Variant>{})}),
      Variant::Nothing(),
  };
  for (const Variant& v : cases) {
    std::string text;
    JsonWriter w(text);
    WriteVariant(w, v);
    std::string tree = VariantToJson(v).dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(Json::parse(text), Json::parse(tree)) << text << " vs " << tree;
    // Doubles keep a fraction or exponent, so that they read back as doubles.
    if (v.type() == VT::R8 && std::isfinite(v.AsR8())) {
      EXPECT_TRUE(Json::parse(text).is_number_float()) << text;
      EXPECT_EQ(Json::parse(text).get<double>(), v.AsR8());
    }
  }
}

// Strings are written as the tree dumps them, byte for byte, wherever in a
// run of plain text a byte that needs escaping (or UTF-8, valid or not) stands.
TEST(JsonWriter, EscapesLikeTheTreeAtEveryPlaceInAString) {
  const std::string specials[] = {"\"", "\\", std::string(1, '\0'), "\x01", "\x1f", "\x7f", "\n",
                                  "\xc3\xa9", "\xf0\x9f\x98\x80", "\x80", "\xe2\x82", "\xff"};
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123";
  for (const std::string& special : specials)
    for (size_t at = 0; at <= plain.size(); ++at) {
      std::string text = plain.substr(0, at) + special + plain.substr(at);
      std::string out;
      AppendJsonEscaped(out, text);
      std::string tree = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
      EXPECT_EQ('"' + out + '"', tree) << "at " << at;
    }
}

TEST(JsonWriter, CommasAndNesting) {
  std::string text;
  JsonWriter w(text);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(1);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.String("s");
  w.EndArray();
  w.Key("k\"ey");
  w.Raw(R"({"x":[1,2]})");
  w.Key("n");
  w.Null();
  w.Key("u");
  w.UInt(std::numeric_limits<uint64_t>::max());
  w.EndObject();
  EXPECT_EQ(text, R"({"a":[1,{},[],"s"],"k\"ey":{"x":[1,2]},"n":null,"u":18446744073709551615})");
}
