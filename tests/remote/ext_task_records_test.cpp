#include "remote/ext_task_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/ext_api_server.h"

namespace qorv::remote {
namespace {

TEST(ExtTaskRecordTest, BlanksEveryCredentialOnTheCopyOnly) {
  auto task = downloader::NewDownloadTask("1", "ftp://bob:hunter2@files.example/a.iso", "/d/a.iso");
  task->FinalURL = "https://cdn:tok@cdn.example/a.iso?x=1";
  auto& cfg = *task->Config;
  cfg.URL = task->URL;
  cfg.Cookie = "sid=1";
  cfg.ProxyPassword = "pp";
  cfg.FTPPassword = "fp";
  cfg.ProxyUsername = "proxy-user";
  cfg.Headers = {{"authorization", "Basic eA=="}, {"Proxy-Authorization", "x"}, {"COOKIE", "c"}, {"Accept", "*/*"}};
  cfg.RawHeaders = "Authorization: Bearer t\nX-A: 1\r\ncookie:c=2\r\nbroken line";

  Json j = ExtTaskRecord(*task);
  EXPECT_EQ(j["url"], "ftp://bob@files.example/a.iso");
  EXPECT_EQ(j["final_url"], "https://cdn@cdn.example/a.iso?x=1");
  EXPECT_EQ(j["config"]["url"], "ftp://bob@files.example/a.iso");
  EXPECT_EQ(j["config"]["cookie"], "");
  EXPECT_EQ(j["config"]["proxy_password"], "");
  EXPECT_EQ(j["config"]["ftp_password"], "");
  EXPECT_EQ(j["config"]["proxy_username"], "proxy-user");
  EXPECT_EQ(j["config"]["headers"],
            Json({{"Accept", "*/*"}, {"COOKIE", ""}, {"Proxy-Authorization", ""}, {"authorization", ""}}));
  EXPECT_EQ(j["config"]["raw_headers"], "Authorization:\nX-A: 1\r\ncookie:\r\nbroken line");
  // The record keeps every key of the stored form.
  EXPECT_EQ(j, [&] {
    Json whole = downloader::ToJson(*task);
    whole["url"] = j["url"];
    whole["final_url"] = j["final_url"];
    whole["config"] = j["config"];
    return whole;
  }());
  // The task itself is untouched.
  EXPECT_EQ(task->URL, "ftp://bob:hunter2@files.example/a.iso");
  EXPECT_EQ(cfg.Cookie, "sid=1");
  EXPECT_EQ(cfg.Headers.at("authorization"), "Basic eA==");
}

TEST(ExtTaskRecordTest, StripURLPassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://u:p@h/x", "http://u@h/x"},
      {"http://u@h/x", "http://u@h/x"},
      {"http://h:8080/x", "http://h:8080/x"},
      {"http://u:p@h:8080", "http://u@h:8080"},
      {"http://h/path?next=http://a:b@c", "http://h/path?next=http://a:b@c"},
      {"http://u:p:q@h/", "http://u@h/"},
      {"http://u:p@x@h/", "http://u@h/"},
      {"not a url u:p@h", "not a url u:p@h"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripURLPassword(in), want) << in;
}

TEST(ExtAuthorizeTest, BearerParsing) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"Bearer x", "x", true},
      {"Bearer   x  ", "x", true},
      {"Bearer x", "  x ", true},
      {"bearer x", "x", false},
      {"Bearerx", "x", false},
      {"Bearer\tx", "x", false},
      {"Bearer ", "", false},
      {"Bearer  ", " ", false},
      {"Bearer xy", "x", false},
      {"Bearer x", "xy", false},
  };
  for (const auto& [header, configured, want] : cases) {
    EXPECT_EQ(AuthorizeExtBearer(header, configured), want) << "[" << header << "] vs [" << configured << "]";
  }
}

}  // namespace
}  // namespace qorv::remote
