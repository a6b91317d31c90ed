#include "base/json.h"

#include <gtest/gtest.h>

#include "base/json_parse_error.h"

namespace qorv {
namespace {

struct Rec {
  int64_t n = 5;
  std::string s = "def";
  bool b = true;
  std::vector<std::string> list{"x"};
  std::map<std::string, std::string> m;
};

void decode(const Json& j, Rec& r, DecodeErrors& e) {
  ReadField(j, "n", r.n, e);
  ReadField(j, "s", r.s, e);
  ReadField(j, "b", r.b, e);
  ReadField(j, "list", r.list, e);
  ReadField(j, "m", r.m, e);
}

// The text stays the parser's own; the payload gives it without the
// excerpt of the input, which a log of a secret-bearing file must not show.
TEST(JsonTest, AParseFailureSaysWhereWithoutQuotingTheInput) {
  auto parsed = ParseJson(R"({"token": "s3cr3t)");
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().Message().find("s3cr3t"), std::string::npos) << parsed.error().Message();
  const auto* payload = parsed.error().As<JsonParseError>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->description.find("s3cr3t"), std::string::npos) << payload->description;
  EXPECT_TRUE(parsed.error().Message().starts_with(payload->description));
  EXPECT_FALSE(payload->description.empty());
  EXPECT_GT(payload->byte, 0u);
}

TEST(JsonTest, WrongKindKeepsOnlyThatFieldAtItsValue) {
  Rec r;
  DecodeErrors errs;
  decode(Json::parse(R"({"n":"seven","s":"given","b":false,"list":null})"), r, errs);
  EXPECT_EQ(r.n, 5);
  EXPECT_EQ(r.s, "given");
  EXPECT_FALSE(r.b);
  EXPECT_TRUE(r.list.empty());
  EXPECT_FALSE(errs.Ok());
  EXPECT_NE(errs.First().Message().find("field n"), std::string::npos);
}

TEST(JsonTest, IntegersRejectFractionsAndOverflow) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{R"({"n":12})", true}, {R"({"n":1.5})", false}, {R"({"n":18446744073709551615})", false},
               {R"({"n":-9223372036854775808})", true}, {R"({"n":true})", false}};
  for (auto c : cases) {
    Rec r;
    DecodeErrors errs;
    decode(Json::parse(c.text), r, errs);
    EXPECT_EQ(errs.Ok(), c.ok) << c.text;
  }
}

TEST(JsonTest, OrderedKeysAndEmptyMapsAsObjects) {
  Json j;
  j["zeta"] = 1;
  j["alpha"] = 2;
  j["m"] = MapToJson(std::map<std::string, std::string>{});
  EXPECT_EQ(j.dump(), R"({"zeta":1,"alpha":2,"m":{}})");
  EXPECT_FALSE(ParseJson("{bad").has_value());
}

}  // namespace
}  // namespace qorv
