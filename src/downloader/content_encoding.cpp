#include "downloader/content_encoding.h"

#include "base/quote.h"
#include "downloader/content_encoding_inflate.h"

namespace qorv::downloader {

std::vector<std::string> splitContentEncoding(std::string_view value) {
  std::vector<std::string> codings;
  size_t pos = 0;
  while (pos <= value.size() && !value.empty()) {
    size_t comma = value.find(',', pos);
    std::string_view item = value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    std::string coding = ToLowerASCII(TrimSpace(item));
    if (!coding.empty() && coding != "identity") codings.push_back(std::move(coding));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return codings;
}

std::string NormalizeContentEncoding(std::string_view value) {
  std::string out;
  for (const std::string& coding : splitContentEncoding(value)) {
    if (!out.empty()) out += ", ";
    out += coding;
  }
  return out;
}

bool HasNonIdentityContentEncoding(std::string_view value) { return !splitContentEncoding(value).empty(); }

bool IsForcedCompressedEncoding(std::string_view value) {
  for (const std::string& coding : splitContentEncoding(value))
    if (coding == "gzip" || coding == "deflate") return true;
  return false;
}

Result<std::unique_ptr<network::BodyReader>> WrapDecompressionReader(network::BodyReader* body, std::string_view coding) {
  if (!body) return Fail(Error::New("响应体为空"));
  std::vector<std::string> codings = splitContentEncoding(coding);
  if (codings.empty()) return Fail(Error::New("Content-Encoding 为空"));
  if (codings.size() > 1) return Fail(Errorf("暂不支持多重 Content-Encoding: {}", NormalizeContentEncoding(coding)));
  if (codings[0] == "gzip") return detail::NewInflateReader(body, detail::InflateFormat::kGzip);
  if (codings[0] == "deflate") return newDeflateReader(body);
  return Fail(Errorf("暂不支持 Content-Encoding: {}", codings[0]));
}

Result<std::unique_ptr<network::BodyReader>> newDeflateReader(network::BodyReader* body) {
  if (!body) return Fail(Error::New("响应体为空"));
  return detail::NewDeflateReader(body);
}

}  // namespace qorv::downloader
