#include <gtest/gtest.h>

#include <cmath>

#include "platform/automation/json_codec.h"
#include "platform/automation/variant.h"

using namespace vnex::automation;

TEST(Currency, FromDoubleRoundsHalfToEven) {
  struct Case {
    double in;
    int64_t scaled;
  } cases[] = {
      // Products that land exactly on .5 go to the even neighbour.
      {0.00005, 0},     {0.00025, 2},       {0.00035, 4},  {0.00045, 4},    {-0.00025, -2},
      {-0.00035, -4},   {0.12345, 1234},    {0.12355, 1236}, {2.00015, 20002},
      // Everything else to the nearest.
      {1.00005, 10001}, {1.23456, 12346},   {2.5, 25000},  {0.0, 0},        {-7.77777, -77778},
  };
  for (const Case& c : cases) {
    auto r = Currency::FromDouble(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->scaled, c.scaled) << c.in;
  }
  EXPECT_FALSE(Currency::FromDouble(1e19).ok());
  EXPECT_FALSE(Currency::FromDouble(std::nan("")).ok());
}

TEST(Currency, TextAndIntegers) {
  EXPECT_EQ(Currency{125000}.ToString(), "12.5");
  EXPECT_EQ(Currency{-5000}.ToString(), "-0.5");
  EXPECT_EQ(Currency{4294967295LL * 10000}.ToString(), "4294967295");
  EXPECT_EQ(Currency::Parse("4294967295")->scaled, 4294967295LL * 10000);
  EXPECT_EQ(Currency::Parse("-0.0001")->scaled, -1);
  EXPECT_FALSE(Currency::Parse("1.00001").ok());
  EXPECT_FALSE(Currency::Parse("abc").ok());
  EXPECT_FALSE(Currency::Parse("922337203685478").ok());
  // Whole-number rounding is half to even too.
  EXPECT_EQ(*Currency{25000}.ToInt32(), 2);
  EXPECT_EQ(*Currency{35000}.ToInt32(), 4);
  EXPECT_EQ(*Currency{-25000}.ToInt32(), -2);
  EXPECT_FALSE(Currency::FromInt(3000000000LL).ToInt32().ok());
}

TEST(OleDate, Conversions) {
  // 2000-01-01 00:00 UTC
  EXPECT_DOUBLE_EQ(OleDateFromUnix(946684800).days, 36526.0);
  EXPECT_DOUBLE_EQ(UnixFromOleDate(OleDate{36526.5}), 946684800 + 43200);
  // FILETIME of 1970-01-01 is 116444736000000000.
  EXPECT_DOUBLE_EQ(OleDateFromFileTime(116444736000000000ULL).days, 25569.0);
  EXPECT_EQ(FileTimeFromOleDate(OleDate{25569.0}), 116444736000000000ULL);
  // Before 1899-12-30 the time of day stays positive behind a negative day.
  OleDate before = OleDateFromUnix((-25569.0 - 0.75) * 86400.0);
  EXPECT_DOUBLE_EQ(before.days, -1.25);
  EXPECT_NEAR(UnixFromOleDate(before), (-25569.0 - 0.75) * 86400.0, 1e-3);
  CivilTime c = ToCivil(OleDate{-1.25});
  EXPECT_EQ(c.year, 1899);
  EXPECT_EQ(c.month, 12);
  EXPECT_EQ(c.day, 29);
  EXPECT_EQ(c.hour, 6);
  EXPECT_EQ(OleDateToText(OleDate{36526.5 + 1.0 / 86400}), "1/1/2000 12:00:01 PM");
  EXPECT_EQ(OleDateToText(OleDate{36526.0}), "1/1/2000");
  EXPECT_EQ(OleDateToIso(OleDate{36526.25}), "2000-01-01T06:00:00");
  EXPECT_EQ(OleDateFromIso("2000-01-01T06:00:00")->days, 36526.25);
  // Beyond the calendar's range (and NaN) the fields hold at its ends.
  EXPECT_EQ(OleDateToIso(OleDate{1e30}), "9999-12-31T23:59:59");
  EXPECT_EQ(OleDateToIso(OleDate{-1e30}), "0100-01-01T00:00:00");
  EXPECT_EQ(OleDateToIso(OleDate{std::nan("")}), "0100-01-01T00:00:00");
  EXPECT_EQ(OleDateToText(OleDate{2958465.5}), "12/31/9999 12:00:00 PM");
}

TEST(Variant, CoercionTable) {
  struct Case {
    Variant in;
    VT to;
    bool ok;
    Variant out;
  } cases[] = {
      {Variant("12"), VT::I4, true, Variant(int32_t{12})},
      {Variant(" 2.5 "), VT::I2, true, Variant(int16_t{2})},   // half to even
      {Variant(3.5), VT::I4, true, Variant(int32_t{4})},
      {Variant(-2.5), VT::I4, true, Variant(int32_t{-2})},
      {Variant("&HFF"), VT::I4, true, Variant(int32_t{255})},
      {Variant(40000), VT::I2, false, Variant()},             // overflow
      {Variant("abc"), VT::I4, false, Variant()},             // type mismatch
      {Variant(true), VT::I4, true, Variant(int32_t{-1})},
      {Variant(), VT::Str, true, Variant("")},
      {Variant(int32_t{0}), VT::Bool, true, Variant(false)},
      {Variant("True"), VT::Bool, true, Variant(true)},
      {Variant("false"), VT::Bool, true, Variant(false)},
      {Variant(1.5), VT::Str, true, Variant("1.5")},
      {Variant(int16_t{7}), VT::Cy, true, Variant(Currency{70000})},
      {Variant("12.3456"), VT::Cy, true, Variant(Currency{123456})},
      {Variant(Currency{25000}), VT::I4, true, Variant(int32_t{2})},
      {Variant(Currency{123456}), VT::Str, true, Variant("12.3456")},
      {Variant("2000-01-01T06:00:00"), VT::Date, true, Variant(OleDate{36526.25})},
      {Variant("1/1/2000 6:00:00 PM"), VT::Date, true, Variant(OleDate{36526.75})},
      {Variant::Null(), VT::Str, false, Variant()},
      {Variant::Null(), VT::I4, false, Variant()},
      {Variant(Bytes{1, 2}), VT::Str, false, Variant()},
      {Variant(Bytes{1, 2}), VT::Variant, true, Variant(Bytes{1, 2})},
      {Variant(std::vector<Variant>{Variant(1), Variant(255)}), VT::Bytes, true, Variant(Bytes{1, 255})},
      {Variant(std::vector<Variant>{Variant(256)}), VT::Bytes, false, Variant()},
      {Variant(), VT::Object, true, Variant::Nothing()},
      {Variant("x"), VT::Object, false, Variant()},
  };
  int row = 0;
  for (const Case& c : cases) {
    auto r = c.in.ChangeType(c.to);
    EXPECT_EQ(r.ok(), c.ok) << "row " << row;
    if (r.ok() && c.ok) {
      EXPECT_TRUE(*r == c.out) << "row " << row << " got " << VTName(r->type());
    }
    ++row;
  }
}

TEST(Variant, ErrorsCarryAutomationNumbers) {
  auto mismatch = Variant("abc").ToI4();
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().number, kDispETypeMismatch);
  EXPECT_EQ(mismatch.error().description, "Type mismatch");
  auto overflow = Variant(1e10).ToI4();
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().description, "Overflow");
}

TEST(JsonCodec, RoundTripsEveryType) {
  std::vector<Variant> values = {
      Variant(),           Variant::Null(),           Variant(true),          Variant(int16_t{-3}),
      Variant(int32_t{7}), Variant(2.0),              Variant(-0.125),        Variant(Currency{-12345}),
      Variant(OleDate{45000.5}), Variant("héllo\n\"x\""), Variant(Bytes{0, 1, 254, 255, 7}),
      Variant(std::vector<Variant>{Variant(1), Variant("a")}), Variant::Nothing(), Variant::Missing(),
      Variant(HUGE_VAL),
  };
  for (const Variant& v : values) {
    Json j = VariantToJson(v);
    auto back = JsonToVariant(Json::parse(j.dump()));
    ASSERT_TRUE(back.ok()) << j.dump();
    EXPECT_TRUE(*back == v) << j.dump();
  }
  // A double that happens to be whole stays a double on the wire.
  EXPECT_EQ(VariantToJson(Variant(2.0)).dump(), "2.0");
  EXPECT_EQ(JsonToVariant(Json::parse("5000000000"))->type(), VT::R8);
}

TEST(JsonCodec, RejectsBadValues) {
  const char* bad[] = {R"({"$t":"i2","v":70000})", R"({"$t":"cy","v":"1.2.3"})", R"({"$t":"bytes","v":"@@@@"})",
                       R"({"$t":"zzz","v":1})",    R"({"x":1})",                R"({"$t":"obj","id":3})",
                       R"({"$t":"date","v":"yesterday"})", R"({"$t":"date","v":1e30})",
                       R"({"$t":"date","v":-657435})", R"({"$t":"date","v":2958466})",
                       R"({"$t":"i2","v":18446744073709551615})"};
  for (const char* b : bad) EXPECT_FALSE(JsonToVariant(Json::parse(b)).ok()) << b;
}

TEST(JsonCodec, DepthIsCountedFromTheText) {
  struct Case {
    const char* text;
    size_t depth;  // the smallest limit that lets it through
  };
  const Case cases[] = {
      {"1", 0},
      {"[]", 1},
      {"[[1],[2,[3]]]", 3},
      {R"({"a":{"b":[{}]}})", 4},
      {R"(["[[[[", "\"[[[", "\\"])", 1},  // brackets in strings, escaped quotes and backslashes
      {"]]]][[", 2},                       // malformed: counted all the same, never below zero
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(JsonDepthWithin(c.text, c.depth)) << c.text;
    if (c.depth > 0) {
      EXPECT_FALSE(JsonDepthWithin(c.text, c.depth - 1)) << c.text;
    }
  }
}

TEST(Base64, KnownVectors) {
  EXPECT_EQ(Base64Encode(Bytes{'f', 'o', 'o', 'b', 'a', 'r'}), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode(Bytes{'f', 'o'}), "Zm8=");
  EXPECT_EQ(Base64Encode(Bytes{'f'}), "Zg==");
  EXPECT_EQ(*Base64Decode("Zm8="), (Bytes{'f', 'o'}));
  EXPECT_TRUE(Base64Decode("")->empty());
  for (const char* bad : {"Zm=8", "Zm8", "Zg==Zg==", "Z===", "====", "Zm9v\n", "Zm9-", "Zm 9"})
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  EXPECT_FALSE(Base64Decode(std::string("Zm\0v", 4)).ok());
  // Every length of a tail, every byte value.
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  for (size_t n = 0; n <= all.size(); n += (n < 8 ? 1 : 37)) {
    Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    std::string text = Base64Encode(part);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(*Base64Decode(text), part) << n;
  }
}
