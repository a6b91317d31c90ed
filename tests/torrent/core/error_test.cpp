/*
 * Fixes the behaviour of coded error records: the text and JSON they produce, how a code is found
 * through wraps and joins, and how a code or a detail is added to an existing error. A record
 * travels as an ordinary Error, so the tests read its fields through CodedErrorOf and its causes
 * through Causes and Is. Texts are compared whole, so a change of wording or key order fails here.
 */
#include "torrent/core/error.h"

#include <set>

#include <gtest/gtest.h>

namespace qorv::torrent {
namespace {

TEST(CodedErrorTest, TextNamesCodeOperationAndCause) {
  struct Case {
    std::string_view operation;
    Error cause;
    std::string want;
  };
  // Without an operation its parentheses go too, and without a cause a fixed text fills the place.
  const Case cases[] = {
      {"parse_magnet", Error::New("x"), "BT_INVALID_MAGNET (parse_magnet): x"},
      {"", Error::New("x"), "BT_INVALID_MAGNET: x"},
      {"parse_magnet", Error(), "BT_INVALID_MAGNET (parse_magnet): BT 操作失败"},
      {"", Error(), "BT_INVALID_MAGNET: BT 操作失败"},
  };
  for (const auto& c : cases) {
    Error err = NewError(kErrInvalidMagnet, c.operation, "", "", c.cause);
    EXPECT_EQ(err.Message(), c.want);
    // The cause is what unwrapping gives.
    if (c.cause.valid()) {
      ASSERT_EQ(err.Causes().size(), 1u);
      EXPECT_TRUE(err.Is(c.cause));
    } else {
      // The fixed text is for display only and must not appear as a cause.
      EXPECT_TRUE(err.Causes().empty());
    }
  }
}

TEST(CodedErrorTest, JsonLeavesOutEmptyFieldsAndKeepsKeyOrder) {
  EXPECT_EQ(ErrorToJson(NewErrorText(kErrInvalidMagnet, "parse_magnet", "", "", "x")).dump(),
            R"({"code":"BT_INVALID_MAGNET","operation":"parse_magnet","message":"x"})");
  // Unlike the other fields, the message is present even without a cause.
  EXPECT_EQ(ErrorToJson(NewError(kErrEngine, "", "", "", Error())).dump(),
            R"({"code":"BT_ENGINE_ERROR","message":"BT 操作失败"})");
  // The details are given with task_created first and come out sorted by key.
  Error full = NewError(kErrDuplicateInfoHash, "create_bt_task", "bt_1", "/d/x", Error::New("重复"),
                        {{"task_created", "true"}, {"existing_task_id", "bt_0"}});
  EXPECT_EQ(ErrorToJson(full).dump(),
            R"({"code":"BT_DUPLICATE_INFOHASH","operation":"create_bt_task","task_id":"bt_1",)"
            R"("path":"/d/x","message":"重复","details":{"existing_task_id":"bt_0","task_created":"true"}})");
  // The message is the cause's text only, also when the record sits inside
  // a wrap.
  EXPECT_EQ(ErrorToJson(Wrapf("outer: {}", full))["message"], "重复");
  EXPECT_TRUE(ErrorToJson(Error()).is_null());
  EXPECT_TRUE(ErrorToJson(Error::New("plain")).is_null());
}

TEST(CodedErrorTest, HasErrorCodeSearchesJoinsAndWraps) {
  Error storage = NewErrorText(kErrStorage, "write_piece", "bt_1", "", "disk");
  // The storage record is the second member of a join below another record, so the search must
  // pass both the outer record and the plain error.
  Error engine = NewError(kErrEngine, "run", "bt_1", "", Error::Join({Error::New("plain"), storage}));
  EXPECT_TRUE(HasErrorCode(engine, kErrStorage));
  EXPECT_TRUE(HasErrorCode(engine, kErrEngine));
  EXPECT_FALSE(HasErrorCode(engine, kErrPersistence));
  EXPECT_FALSE(HasErrorCode(Error(), kErrStorage));
  EXPECT_FALSE(HasErrorCode(Error::New("BT_STORAGE_ERROR"), kErrStorage));  // never by text
  // Codes compare exactly.
  EXPECT_FALSE(HasErrorCode(engine, "bt_storage_error"));

  // Plain wraps around records, records in the second of several causes.
  Error wrapped = Wrapf("a: {}", Wrapf("b: {}", engine));
  EXPECT_TRUE(HasErrorCode(wrapped, kErrStorage));
  // The first cause has no code, so a search that follows only first causes would miss the record.
  Error two = Error::Wrap("two", std::vector<Error>{Error::New("first"), wrapped});
  EXPECT_TRUE(HasErrorCode(two, kErrStorage));
  EXPECT_EQ(ErrorCodeOf(two), "BT_ENGINE_ERROR");  // the outermost record
  EXPECT_EQ(ErrorCodeOf(Error::New("plain")), "");
}

TEST(CodedErrorTest, EnsureCodedKeepsRecordsAndCodesTheRest) {
  // The code sits below a plain wrap and still counts: the same error comes back and the new code,
  // operation and task id are ignored.
  Error coded = Wrapf("ctx: {}", NewErrorText(kErrTaskNotFound, "get", "bt_1", "", "no"));
  EXPECT_EQ(EnsureCoded(coded, kErrPersistence, "save_bt_task", "bt_2"), coded);

  Error plain = Error::New("lmdb: full");
  Error out = EnsureCoded(plain, kErrPersistence, "save_bt_task", "bt_2");
  const CodedError* rec = CodedErrorOf(out);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->code, kErrPersistence);
  EXPECT_EQ(rec->operation, "save_bt_task");
  EXPECT_EQ(rec->task_id, "bt_2");
  // The plain error stays reachable as a cause of the new record.
  EXPECT_TRUE(out.Is(plain));
  // No error stays no error; giving it a code would turn a success into a failure.
  EXPECT_FALSE(EnsureCoded(Error(), kErrEngine, "x", "").valid());
}

TEST(CodedErrorTest, WithDetailAddsToTheRecord) {
  Error err = NewErrorText(kErrPublicDiscoveryRequired, "start_magnet_inspection", "", "", "需要公共发现");
  // Returns a changed copy, so other holders of err do not see the new detail.
  Error with = WithDetail(err, kDetailRetryOption, kRetryAllowPublicDiscovery);
  EXPECT_EQ(with.Message(), err.Message());
  EXPECT_EQ(CodedErrorOf(with)->details.at("retry_option"), "allow_public_discovery");
  EXPECT_TRUE(CodedErrorOf(err)->details.empty());  // the original is unchanged
  // Without a record there is nowhere to put a detail, and the error comes back as it was.
  Error plain = Error::New("x");
  EXPECT_EQ(WithDetail(plain, "k", "v"), plain);
}

TEST(CodedErrorTest, CodeTableHasThirtyDistinctBTCodes) {
  // A set, so a code listed twice counts once and the total falls below 30. Adding a code to the
  // table means raising that number.
  std::set<std::string_view> seen;
  for (auto code : kAllErrorCodes) {
    EXPECT_TRUE(code.starts_with("BT_")) << code;
    // Digits and lower case are refused as well as other signs.
    for (char c : code) EXPECT_TRUE((c >= 'A' && c <= 'Z') || c == '_') << code;
    seen.insert(code);
  }
  EXPECT_EQ(seen.size(), 30u);
}

}  // namespace
}  // namespace qorv::torrent
