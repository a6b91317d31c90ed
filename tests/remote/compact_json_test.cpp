#include "remote/compact_json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qorv::remote {
namespace {

struct FloatCase {
  double value;
  const char* json;   // encoding/json
  const char* text;   // %v
};

TEST(CompactJsonTest, FloatsTakeTheirShortestForms) {
  const FloatCase cases[] = {
      {0, "0", "0"},
      {1, "1", "1"},
      {-2, "-2", "-2"},
      {1.5, "1.5", "1.5"},
      {100.0 / 60.0, "1.6666666666666667", "1.6666666666666667"},
      {1e6, "1000000", "1e+06"},
      {123456, "123456", "123456"},
      {1234567, "1234567", "1.234567e+06"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-05"},
      {0.000001, "0.000001", "1e-06"},
      {0.0000001, "1e-7", "1e-07"},
      {1e20, "100000000000000000000", "1e+20"},
      {1e21, "1e+21", "1e+21"},
      {1.5e300, "1.5e+300", "1.5e+300"},
      {12345678901234567890.0, "12345678901234567000", "1.2345678901234567e+19"},
      {-3.25e-10, "-3.25e-10", "-3.25e-10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompactJsonFloat(c.value), c.json) << c.value;
    EXPECT_EQ(ShortestFloatText(c.value), c.text) << c.value;
  }
}

struct EncodeCase {
  const char* name;
  Json value;
  std::string want;
};

TEST(CompactJsonTest, EncodesValuesInTheClientsExactForm) {
  const EncodeCase cases[] = {
      {"integer stays integer", Json(1), "1"},
      {"whole double has no fraction", Json(1.0), "1"},
      {"negative integer", Json(-42), "-42"},
      {"large unsigned", Json(uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {"nan is null", Json(std::nan("")), "null"},
      {"html characters escaped", Json("<a href=\"x\">&</a>"),
       "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {"control characters", Json(std::string("a\nb\tc\r\x01\x1f\\", 9)),
       "\"a\\nb\\tc\\r\\u0001\\u001f\\\\\""},
      {"line separators escaped", Json("x\u2028y\u2029z"), "\"x\\u2028y\\u2029z\""},
      {"chinese kept", Json("鉴权失败"), "\"鉴权失败\""},
      {"invalid utf-8 replaced", Json(std::string("a\xff" "b\xc3", 4)), "\"a\\ufffdb\\ufffd\""},
      {"object keeps record order", Json::parse(R"({"id":null,"jsonrpc":"2.0","result":[true,false]})"),
       R"({"id":null,"jsonrpc":"2.0","result":[true,false]})"},
      {"keys escaped", Json::object({{"<k>", Json::array()}}), R"({"\u003ck\u003e":[]})"},
      {"empty object", Json::object(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(CompactJsonEncode(c.value), c.want) << c.name;
}

}  // namespace
}  // namespace qorv::remote
