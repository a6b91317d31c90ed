/*
 * Exercises the string and header parsing behind a download probe on values built in memory, with
 * no server involved. File names go through three stages: a raw value is taken from a header or
 * URL, normalized to one path element that fits the length limit, then scored by its source so
 * that answers can be merged. The remaining cases cover how a response's size and resumability are
 * read, how failed attempts fold into one error, and how metadata survives a JSON round trip. The
 * cases share no state, so they can run in any order.
 */
#include "downloader/probe_attempt.h"

#include <gtest/gtest.h>

#include "downloader/probe.h"
#include "network/url.h"

namespace qorv::downloader {
namespace {

// The parse result is dereferenced unchecked, so `url` must be one that ParseURL accepts. An empty
// `disposition` leaves the header unset, which makes the name search rely on the URLs.
network::Response responseFor(std::string_view url, std::string disposition = {}) {
  network::Response r;
  r.StatusCode = 200;
  r.Req.Url = *network::ParseURL(url);
  if (!disposition.empty()) r.Headers.Set("Content-Disposition", disposition);
  return r;
}

// An empty result means that the header names no file, as for "inline". When both forms are
// present the extended `filename*` wins over `filename`, and an escaped quote inside a name ends
// up as "_".
TEST(ProbeFileName, ContentDispositionForms) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"attachment; filename=\"report.pdf\"", "report.pdf"},
      {"attachment; filename=my%20file.txt", "my file.txt"},
      // Decoded once by the RFC 5987 parser; the "%25" must stay a literal "%".
      {"attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A%2541.txt", "报告%41.txt"},
      {"attachment; filename=\"plain.txt\"; filename*=utf-8''%C3%A9t%C3%A9.txt", "été.txt"},
      // RFC 2231 continuations.
      {"attachment; filename*0=\"long\"; filename*1=\"name.bin\"", "longname.bin"},
      {"attachment; filename*0*=UTF-8''%E4%B8%AD; filename*1=\".txt\"", "中.txt"},
      // Not parseable as a media type (raw UTF-8, duplicate names): the raw reading.
      {"attachment; filename=中文.zip", "中文.zip"},
      {"attachment; filename=a.txt; filename=b.txt", "a.txt"},
      {"attachment; filename=\"a\\\"b.txt\"", "a_b.txt"},
      {"inline", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractFileNameFromContentDisposition(c.value), c.want) << c.value;
}

// Both slash kinds split the path. Reserved characters are replaced one for one, so "<>" gives
// "__", while control characters are dropped. "." and ".." become empty because they name folders,
// not files.
TEST(ProbeFileName, NormalizationKeepsOnlyASafeLastElement) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"../../x/y.txt", "y.txt"}, {"C:\\dir\\file.iso", "file.iso"}, {"a:b?c.txt", "a_b_c.txt"},
      {"..", ""},                 {"///", "_"},                      {" \tname.bin\r\n", "name.bin"},
      {"bad\x01name\x7f.txt", "badname.txt"},                         {"x|y*z<>.txt", "x_y_z__.txt"},
      {".", ""},
  };
  // The second argument turns on percent-decoding; these inputs are taken literally.
  for (const auto& c : cases) EXPECT_EQ(normalizeCandidateFileName(c.in, false), c.want) << c.in;
  EXPECT_EQ(normalizeCandidateFileName("a%2Fb.txt", true), "b.txt");  // decoded before the split
  EXPECT_EQ(normalizeCandidateFileName("a+b%zz.txt", true), "a+b%zz.txt");  // a bad escape stays as written
}

// Lengths grow by the unit's bytes, not its characters: "报" takes three bytes, so 300 repeats make
// 900.
std::string repeated(std::string_view unit, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// True when `s` ends on a whole UTF-8 character.
bool endsOnACharacter(std::string_view s) {
  // Walks back over continuation bytes (10xxxxxx) to the lead byte, counting them in `cont`.
  std::size_t i = s.size();
  std::size_t cont = 0;
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i, ++cont;
  // No lead byte was found: only an empty string passes, not one made of continuation bytes alone.
  if (i == 0) return cont == 0;
  auto lead = static_cast<unsigned char>(s[i - 1]);
  // The lead byte tells how many continuation bytes must follow. For "报" (E6 8A A5) the lead E6
  // wants 2 and 2 are counted; cut after 8A, only 1 is counted and the check fails.
  std::size_t want = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  return want == cont;
}

// Names longer than a file system takes are cut to the limit, at a
// character boundary, with the extension kept; names inside it are untouched.
TEST(ProbeFileName, OverlongNamesAreShortenedKeepingTheExtension) {
  struct Case {
    const char* label;
    std::string in;
    // Empty when there is no extension or it is too long to keep; the whole result must then be a
    // prefix of the input. Only the last suffix counts, so ".tar.gz" keeps ".gz".
    std::string ext;  // the end the result must keep
  } cases[] = {
      {"5000 ASCII bytes", repeated("a", 5000) + ".pdf", ".pdf"},
      {"300 CJK characters", repeated("报", 300) + ".zip", ".zip"},
      {"CJK after an odd ASCII prefix", "x" + repeated("中文", 200) + ".tar.gz", ".gz"},
      {"no extension", repeated("b", 600), ""},
      {"an extension too long to keep", "a." + repeated("c", 400), ""},
      {"four-byte characters", repeated("\xF0\x9F\x98\x80", 100) + ".txt", ".txt"},
  };
  for (const auto& c : cases) {
    std::string got = normalizeCandidateFileName(c.in, false);
    EXPECT_LE(got.size(), kMaxCandidateFileNameBytes) << c.label;
    // Backing up to a character boundary costs at most three bytes, so a result eight or more
    // below the limit has lost too much.
    EXPECT_GT(got.size(), kMaxCandidateFileNameBytes - 8) << c.label;  // cut, not emptied
    EXPECT_TRUE(got.ends_with(c.ext)) << c.label << ": " << got;
    EXPECT_TRUE(endsOnACharacter(got.substr(0, got.size() - c.ext.size()))) << c.label;
    // The part before the extension must be an unaltered start of the input: shortening removes
    // bytes from the middle of the name and rewrites none.
    EXPECT_TRUE(c.in.starts_with(got.substr(0, got.size() - c.ext.size()))) << c.label;
  }
  // Exactly at the limit, counting the four bytes of ".iso", to pin the bound as inclusive.
  const std::string fits = repeated("d", kMaxCandidateFileNameBytes - 4) + ".iso";
  EXPECT_EQ(normalizeCandidateFileName(fits, false), fits);
  // The header form: decoded first, then cut.
  std::string header = "attachment; filename*=UTF-8''" + repeated("%E6%8A%A5", 300) + ".pdf";
  // The 300 escapes decode to 900 bytes, still over the limit. A whole "报" before ".pdf" shows
  // that the cut split neither an escape nor a character.
  std::string got = extractFileNameFromContentDisposition(header);
  EXPECT_LE(got.size(), kMaxCandidateFileNameBytes);
  EXPECT_TRUE(got.ends_with("报.pdf")) << got;
}

TEST(ProbeFileName, CandidateScoresAndMerging) {
  // The final URL's query names the file: 30, above its own path (20).
  auto r = responseFor(
      "http://h/dl/path-name.bin?response-content-disposition=attachment%3B%20filename%3D%22q.iso%22");
  // The response carries the final URL, while the second argument is the URL the probe started
  // from. The query value decodes to a complete Content-Disposition string, which is parsed in
  // turn to get "q.iso".
  NameCandidate c = fileNameCandidate(r, "http://h/start/own.bin");
  EXPECT_EQ(c.Name, "q.iso");
  EXPECT_EQ(c.Score, kScoreFinalURLQuery);

  auto disposition = responseFor("http://h/dl/x.bin", "attachment; filename=cd.bin");
  EXPECT_EQ(fileNameCandidate(disposition, "http://h/x").Score, kScoreContentDisposition);

  // This final URL offers neither a query nor a last path element, so the candidate has to come
  // from the probe's own URL.
  auto bare = responseFor("http://h/");
  EXPECT_EQ(fileNameCandidate(bare, "http://h/?filename=own.txt").Score, kScoreProbeURLQuery);
  EXPECT_EQ(fileNameCandidate(bare, "http://h/dir/own.txt").Score, kScoreProbeURLPath);
  // An unparsable probe URL yields an empty name, not an error.
  EXPECT_EQ(fileNameCandidate(bare, "not a url").Name, "");

  // Equal scores: the later answer wins; a lower score never replaces.
  NameCandidate first{"first.bin", kScoreFinalURLPath};
  EXPECT_EQ(mergeFileNameCandidate(first, responseFor("http://h/later.bin"), "http://h/").Name, "later.bin");
  NameCandidate strong{"cd.bin", kScoreContentDisposition};
  EXPECT_EQ(mergeFileNameCandidate(strong, responseFor("http://h/later.bin"), "http://h/").Name, "cd.bin");
}

TEST(ProbeFileName, QueryKeysInOrder) {
  // `name` stands first in the URL, yet `filename` wins: the order of preference belongs to the
  // keys, not to their position.
  auto url = *network::ParseURL("http://h/p?name=second.txt&filename=first.txt");
  EXPECT_EQ(fileNameFromURLQuery(url), "first.txt");
  // In a query "+" means a space, unlike in the normalization above, where "a+b" keeps its plus.
  auto plus = *network::ParseURL("http://h/p?file=my+file.txt");
  EXPECT_EQ(fileNameFromURLQuery(plus), "my file.txt");
  auto none = *network::ParseURL("http://h/p?x=1");
  EXPECT_EQ(fileNameFromURLQuery(none), "");
}

TEST(ProbeResponse, SizeReadings) {
  EXPECT_EQ(parseContentRangeTotal("bytes 0-0/12345"), 12345);
  // Only the text after the slash matters, and it is trimmed; the unit before it is not checked.
  EXPECT_EQ(parseContentRangeTotal("whatever/ 77 "), 77);
  EXPECT_FALSE(parseContentRangeTotal("bytes 0-0/*"));
  EXPECT_FALSE(parseContentRangeTotal("bytes 0-0/-1"));
  EXPECT_FALSE(parseContentRangeTotal("bytes 0-0"));
  EXPECT_FALSE(parseContentRangeTotal(""));

  network::Response r;
  r.StatusCode = 200;
  // A 200 with length 1 may describe just the requested byte, so it does not settle the file size.
  // Accept-Ranges, matched despite its padding and capital letter, still keeps the hint that
  // ranges work.
  r.ContentLength = 1;
  r.Headers.Set("Accept-Ranges", " Bytes ");
  EXPECT_FALSE(parseRangedProbeResponse(r).Settled);
  EXPECT_TRUE(shouldPreserveResumableFromRangedProbe(r));
  // A larger length on a 200 is taken as the full size. The server ignored the range, so the
  // result is not resumable even though Accept-Ranges is still set.
  r.ContentLength = 12345;
  auto full = parseRangedProbeResponse(r);
  EXPECT_TRUE(full.Settled);
  EXPECT_FALSE(full.Resumable);
  // -1 stands for an unknown length and leaves the size open, whereas 0 is a valid answer for an
  // empty file.
  r.ContentLength = -1;
  EXPECT_FALSE(parseMetadataResponse(r).Settled);
  r.ContentLength = 0;
  EXPECT_TRUE(parseMetadataResponse(r).Settled);
}

TEST(ProbeErrors, AttemptsErrorListsEveryAttempt) {
  Error last = Error::New("last");
  // With no attempts recorded, the last error is passed through unchanged.
  EXPECT_EQ(newProbeAttemptsError({}, last), last);
  // The address is trimmed, and a blank address or empty error gets placeholder text, so each
  // attempt still has its entry in the message.
  Error e = newProbeAttemptsError({{" 127.0.0.2 ", Error::New("boom")}, {"", Error()}}, last);
  EXPECT_EQ(e.Message(), "候选 IP 探测均失败（已尝试 2 个）: 127.0.0.2: boom；未知 IP: 未知错误");
  EXPECT_FALSE(e.Is(last));

  network::IPSet set;
  // True is returned only when the set gains an address: the trimmed duplicate and the blank
  // string both give false.
  EXPECT_TRUE(excludeProbeIP(set, " 10.0.0.1 "));
  EXPECT_FALSE(excludeProbeIP(set, "10.0.0.1"));
  EXPECT_FALSE(excludeProbeIP(set, "  "));
}

// Fields left at their defaults must still be written, so a reader can rely on each key being
// there.
TEST(ProbeMetadata, JsonKeysAlwaysPresent) {
  FileMetadata m;
  m.FileName = "a.bin";
  m.ContentLength = 42;
  Json j = ToJson(m);
  for (const char* key : {"file_name", "content_length", "resumable", "resolved_ip", "final_url", "redirect_cookies",
                          "etag", "last_modified", "content_encoding"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  // Decoding into a fresh object and comparing it whole catches a field that is written but not
  // read back.
  FileMetadata back;
  DecodeErrors errs;
  DecodeValue(j, back, errs);
  EXPECT_TRUE(errs.Ok());
  EXPECT_EQ(back, m);
}

}  // namespace
}  // namespace qorv::downloader
