#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace qorv {
namespace {

const Error kSentinel = Error::New("磁盘空间不足");

struct SpacePayload {
  int64_t need;
};

TEST(ErrorTest, WrapKeepsCauseAndTextFormats) {
  Error inner = Error::FromErrno(ENOSPC, "write /x");
  Error mid = Wrapf("写入失败: {}", inner);
  Error outer = Wrapf("下载失败: {}", mid);
  EXPECT_EQ(outer.Message(), "下载失败: 写入失败: write /x: No space left on device");
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_TRUE(outer.HasCode(std::error_code(ENOSPC, std::system_category())));
  EXPECT_EQ(outer.Code().value(), ENOSPC);
  // %v loses the chain.
  Error flat = Errorf("下载失败: {}", mid);
  EXPECT_EQ(flat.Message(), outer.Message());
  EXPECT_FALSE(flat.Is(inner));
}

TEST(ErrorTest, SentinelIdentityIsNotText) {
  Error same_text = Error::New("磁盘空间不足");
  EXPECT_FALSE(same_text.Is(kSentinel));
  EXPECT_TRUE(Wrapf("{}: {}", kSentinel, Error::New("x")).Is(kSentinel));
}

TEST(ErrorTest, TypedPayloadFoundThroughWrapsAndJoins) {
  Error typed = Error::Typed(SpacePayload{42}, "need 42", {kSentinel});
  Error joined = Error::Join({Error::New("a"), Wrapf("b: {}", typed)});
  ASSERT_NE(joined.As<SpacePayload>(), nullptr);
  EXPECT_EQ(joined.As<SpacePayload>()->need, 42);
  EXPECT_TRUE(joined.Is(kSentinel));
  EXPECT_EQ(joined.Message(), "a\nb: need 42");
  EXPECT_EQ(Error::New("x").As<SpacePayload>(), nullptr);
}

TEST(ErrorTest, JoinOfNothingIsEmpty) {
  EXPECT_FALSE(Error::Join({}).valid());
  EXPECT_FALSE(Error::Join({Error()}).valid());
}

TEST(ErrorTest, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(Error::New("bad"));
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().Message(), "bad");
}

}  // namespace
}  // namespace qorv
