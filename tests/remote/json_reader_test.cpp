#include "remote/json_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qorv::remote {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(JsonReaderTest, ReadsOneValueAsGoDoes) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the tree's dump
  } cases[] = {
      {"scalars", R"([null,true,false,0,-1.5,"x"])", R"([null,true,false,0,-1.5,"x"])"},
      {"integers stay integers", "[9223372036854775807,-9223372036854775808,18446744073709551615]",
       "[9223372036854775807,-9223372036854775808,18446744073709551615]"},
      {"past 64 bits a double", "18446744073709551616", "1.8446744073709552e+19"},
      {"underflow reads as zero", "[1e-400,-1e-400]", "[0.0,-0.0]"},
      {"escapes", R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", "\"a\\\"\\\\/\\b\\f\\n\\r\\t\u00e9\U0001F600\""},
      {"lone surrogates", R"(["\ud800x","\udc00","\ud800\u0041"])", "[\"\uFFFDx\",\"\uFFFD\",\"\uFFFDA\"]"},
      {"invalid UTF-8", "\"a\xff\xc3\"", "\"a\uFFFD\uFFFD\""},
      {"repeated key: last value, first place", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"text after the value is left alone", R"({"a":[]} garbage {)", R"({"a":[]})"},
      {"white space", " \t\r\n[ 1 , { \"k\" : null } ]", R"([1,{"k":null}])"},
  };
  for (const auto& c : cases) {
    auto tree = ParseBoundedJson(c.text);
    ASSERT_TRUE(tree) << c.name << ": " << tree.error().Message();
    EXPECT_EQ(tree->dump(), c.want) << c.name;
  }
}

TEST(JsonReaderTest, RefusesMalformedTextWithoutQuotingStrings) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "EOF"},
      {" \n ", "EOF"},
      {R"({"method":)", "syntax error at offset 10: unexpected end of JSON input"},
      {R"(["token:secret)", "syntax error at offset 14: unexpected end of JSON input"},
      {"[1,]", "syntax error at offset 3: invalid character ']' looking for beginning of value"},
      {R"({"a" 1})", "syntax error at offset 5: invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "after object key:value pair"},
      {R"({1:2})", "looking for beginning of object key string"},
      {"[01]", "after array element"},
      {"[1.]", "after decimal point"},
      {"[-]", "in numeric literal"},
      {"[1e]", "in exponent"},
      {"[tru]", "in literal true"},
      {"\"token:secret\x01\"", "control character in string literal"},
      {R"("token:secret\x")", "invalid escape in string literal"},
      {R"("token:secret\u12g4")", "invalid \\u escape"},
      {"[1e400]", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"\xef\xbb\xbf{}", "invalid character '\\xef'"},
  };
  for (const auto& c : cases) {
    auto tree = ParseBoundedJson(c.text);
    ASSERT_FALSE(tree) << c.text;
    EXPECT_THAT(tree.error().Message(), HasSubstr(c.want)) << c.text;
    EXPECT_THAT(tree.error().Message(), Not(HasSubstr("secret"))) << c.text;
  }
}

TEST(JsonReaderTest, LimitsHoldBeforeAnyRecursion) {
  const JsonLimits limits{.max_depth = 64, .max_values = 1000};
  std::string at_limit = std::string(64, '[') + std::string(64, ']');
  EXPECT_TRUE(ParseBoundedJson(at_limit, limits));
  // Far deeper than any C++ stack could follow.
  for (char open : {'[', '{'}) {
    std::string deep;
    for (int i = 0; i < 1000000; ++i) deep += open == '[' ? "[" : "{\"a\":";
    auto tree = ParseBoundedJson(deep, limits);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().Message(), fmt::format("json: nesting deeper than 64 levels at offset {}",
                                                  open == '[' ? 64 : 64 * 5));
  }
  std::string many = "[";
  for (int i = 0; i < 999; ++i) many += "[],";
  EXPECT_FALSE(ParseBoundedJson(many + "[],[]]", limits));
  auto at_count = ParseBoundedJson(many.substr(0, many.size() - 1) + "]", limits);
  ASSERT_TRUE(at_count) << at_count.error().Message();
  EXPECT_EQ(at_count->size(), 999u);
  auto keys = ParseBoundedJson(R"({"a":1,"b":2})", JsonLimits{.max_values = 4});
  ASSERT_FALSE(keys) << "keys count as values";
  EXPECT_EQ(keys.error().Message(), "json: more than 4 values");
}

TEST(JsonReaderTest, LargeObjectsKeepOrderAndTheLastRepeatedValue) {
  std::string text = "{";
  for (int i = 0; i < 5000; ++i) text += fmt::format("\"k{}\":{},", i, i);
  text += "\"k7\":\"again\",\"k4999\":\"last\"}";
  auto tree = ParseBoundedJson(text);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->size(), 5000u);
  EXPECT_EQ((*tree)["k7"], "again");
  EXPECT_EQ((*tree)["k4999"], "last");
  const auto& members = tree->get_ref<const Json::object_t&>();
  EXPECT_EQ(members.begin()->first, "k0");
  EXPECT_EQ(std::next(members.begin(), 7)->first, "k7");
}

// Records what ScanJson reports, to show what a reader that builds nothing sees.
class Recorder final : public JsonEvents {
 public:
  bool OnNull(std::size_t at) override { return add(fmt::format("null@{}", at)); }
  bool OnBool(bool v, std::size_t at) override { return add(fmt::format("{}@{}", v, at)); }
  bool OnNumber(std::string_view lit, double v, std::size_t at) override {
    return add(fmt::format("num {} {}@{}", lit, v, at));
  }
  bool OnString(const JsonString& s, std::size_t at) override {
    return add(fmt::format("str {} {}@{}", s.Raw(), s.DecodePrefix(3), at));
  }
  bool OnKey(const JsonString& s, std::size_t at) override { return add(fmt::format("key {}@{}", s.Decode(), at)); }
  bool OnStartArray(std::size_t at) override { return add(fmt::format("[@{}", at)); }
  bool OnEndArray(std::size_t end) override { return add(fmt::format("]@{}", end)); }
  bool OnStartObject(std::size_t at) override { return add(fmt::format("{{@{}", at)); }
  bool OnEndObject(std::size_t end) override { return add(fmt::format("}}@{}", end)); }
  Error Stopped() const override { return Error::New("stopped here"); }

  std::vector<std::string> seen;
  std::size_t stop_after = SIZE_MAX;

 private:
  bool add(std::string s) {
    seen.push_back(std::move(s));
    return seen.size() < stop_after;
  }
};

TEST(JsonReaderTest, EventsCarryRawStringsAndOffsets) {
  Recorder r;
  auto end = ScanJson(R"( {"k":["a\u00e9b",2.5,null]} tail)", r);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 28u);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"{@1", "key k@2", "[@6", "str a\\u00e9b a\u00e9@7", "num 2.5 2.5@18",
                                              "null@22", "]@27", "}@28"}));

  Recorder stopper;
  stopper.stop_after = 2;
  auto stopped = ScanJson(R"([1,2,3])", stopper);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "stopped here");
  EXPECT_EQ(stopper.seen.size(), 2u);
}

}  // namespace
}  // namespace qorv::remote
