#include "base/error.h"

#include <cerrno>
#include <vector>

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
  EXPECT_TRUE(outer.HasSystemCode(std::error_code(ENOSPC, std::system_category())));
  EXPECT_EQ(outer.SystemCode().value(), ENOSPC);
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

TEST(ErrorTest, CodeIsSetWhereTheErrorAriseAndReadThroughWrappers) {
  struct Case {
    const char* name;
    Error err;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"plain text names nothing", Error::New("No space left on device"), ErrorCode::kUnspecified},
      {"empty", Error(), ErrorCode::kUnspecified},
      {"ENOSPC", Error::FromErrno(ENOSPC, "write /x"), ErrorCode::kDiskFull},
      {"EDQUOT", Error::FromErrno(EDQUOT), ErrorCode::kDiskFull},
      {"generic ENOSPC, any text", Error::FromCode(std::make_error_code(std::errc::no_space_on_device), "设备上没有空间"),
       ErrorCode::kDiskFull},
      {"ECONNRESET", Error::FromErrno(ECONNRESET, "read"), ErrorCode::kConnectionReset},
      {"EMFILE", Error::FromErrno(EMFILE), ErrorCode::kDescriptorsExhausted},
      {"ENOENT", Error::FromErrno(ENOENT, "open"), ErrorCode::kNotFound},
      {"an errno without a condition", Error::FromErrno(EXDEV), ErrorCode::kUnspecified},
      {"given with a system code", Error::FromCode(std::make_error_code(std::errc::io_error), ErrorCode::kUnexpectedEnd, "x"),
       ErrorCode::kUnexpectedEnd},
      {"wrapped twice", Wrapf("下载失败: {}", Wrapf("写入失败: {}", Error::FromErrno(ENOSPC))), ErrorCode::kDiskFull},
      {"the wrapper's own code wins", Wrapf(ErrorCode::kConflict, "x: {}", Error::FromErrno(ENOSPC)), ErrorCode::kConflict},
      {"a join names its first member's", Error::Join({Error::New("a"), Error::New(ErrorCode::kTimedOut, "b")}),
       ErrorCode::kTimedOut},
      {"a flat copy loses it", Errorf("下载失败: {}", Error::FromErrno(ENOSPC)), ErrorCode::kUnspecified},
      {"cancel sentinel", Wrapf("x: {}", ErrCanceled), ErrorCode::kCanceled},
      {"deadline sentinel", ErrDeadlineExceeded, ErrorCode::kDeadlineExceeded},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Code(), c.code) << c.name << ": " << ToString(c.err.Code());
}

TEST(ErrorTest, HasSeesEveryCodeOfTheTreeAndJoinsAreMarked) {
  Error full = Error::FromErrno(ENOSPC, "write");
  Error joined = Error::Join({Error::New(ErrorCode::kWriteUnconfirmed, "unconfirmed"), Wrapf("写入失败: {}", full)});
  EXPECT_EQ(joined.Code(), ErrorCode::kWriteUnconfirmed);
  EXPECT_TRUE(joined.Has(ErrorCode::kWriteUnconfirmed));
  EXPECT_TRUE(joined.Has(ErrorCode::kDiskFull));
  EXPECT_FALSE(joined.Has(ErrorCode::kTimedOut));
  EXPECT_TRUE(joined.Joined());
  // A wrapper whose text happens to equal the joined text is no join.
  EXPECT_FALSE(Error::Wrap(joined.Message(), joined.Causes()).Joined());
  EXPECT_FALSE(Error().Has(ErrorCode::kUnspecified));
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
