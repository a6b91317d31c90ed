// The default file categories and the rule builders they are made with.

#include <array>

#include "base/quote.h"
#include "config/file_category.h"

namespace qorv::config {

namespace detail {

FileCategoryRule extensionRule(std::string id, std::string name,
                               std::span<const std::string_view> extensions) {
  FileCategoryRule r{std::move(id), std::move(name), true, std::string(kConditionModeAny), {}};
  r.Conditions.reserve(extensions.size());
  for (auto ext : extensions) {
    std::string v = ToLowerASCII(TrimSpace(ext));
    if (!v.empty() && v.front() == '.') v.erase(0, 1);
    r.Conditions.push_back({std::string(kCategoryTargetExtension), std::string(kCategoryOpEquals),
                            std::move(v), false});
  }
  return r;
}

FileCategoryRule fileNameWildcardRule(std::string id, std::string name,
                                      std::span<const std::string_view> patterns) {
  FileCategoryRule r{std::move(id), std::move(name), true, std::string(kConditionModeAny), {}};
  for (auto p : patterns) {
    r.Conditions.push_back({std::string(kCategoryTargetFileName), std::string(kCategoryOpWildcard),
                            std::string(TrimSpace(p)), false});
  }
  return r;
}

FileCategoryRule fileNameRegexRule(std::string id, std::string name, std::string pattern) {
  return {std::move(id),
          std::move(name),
          true,
          std::string(kConditionModeAll),
          {{std::string(kCategoryTargetFileName), std::string(kCategoryOpRegex), std::move(pattern),
            false}}};
}

FileCategoryRule urlDemoRule(std::string id, std::string name, std::string op, std::string value) {
  return {std::move(id),
          std::move(name),
          true,
          std::string(kConditionModeAll),
          {{std::string(kCategoryTargetURL), std::move(op), std::move(value), false}}};
}

}  // namespace detail

namespace {

using std::string_view_literals::operator""sv;

constexpr std::array kCompressedExtensions = {
    "zip"sv, "zipx"sv, "7z"sv,  "rar"sv, "tar"sv,  "tgz"sv, "tbz"sv, "tbz2"sv, "txz"sv, "tlz"sv,
    "gz"sv,  "gzip"sv, "bz2"sv, "bzip2"sv, "xz"sv, "z"sv,   "zst"sv, "lz"sv,   "lzma"sv, "lzo"sv,
    "br"sv,  "cab"sv,  "arj"sv, "lzh"sv, "lha"sv,  "ace"sv, "arc"sv, "pea"sv,  "wim"sv, "swm"sv,
    "esd"sv, "iso"sv,  "udf"sv, "img"sv, "cpio"sv, "xar"sv, "sit"sv, "sitx"sv, "hqx"sv, "sea"sv,
    "pak"sv};
static_assert(kCompressedExtensions.size() == 41);

constexpr std::array kSplitArchivePatterns = {"*.7z.*"sv, "*.zip.*"sv, "*.rar.*"sv, "*.tar.*"sv};

constexpr std::array kProgramExtensions = {
    "exe"sv,  "msi"sv,      "msp"sv,   "msu"sv,   "appx"sv,     "appxbundle"sv, "msix"sv,
    "msixbundle"sv, "appxupload"sv, "msixupload"sv, "dmg"sv, "pkg"sv, "mpkg"sv, "deb"sv,
    "rpm"sv,  "run"sv,      "bin"sv,   "appimage"sv, "flatpak"sv, "snap"sv,     "apk"sv,
    "xapk"sv, "apks"sv,     "apkm"sv,  "aab"sv,   "ipa"sv,      "jar"sv,        "war"sv,
    "ear"sv,  "bat"sv,      "cmd"sv,   "ps1"sv,   "psm1"sv,     "vbs"sv,        "vbe"sv,
    "js"sv,   "jse"sv,      "wsf"sv,   "sh"sv,    "bash"sv,     "zsh"sv,        "fish"sv,
    "command"sv};
static_assert(kProgramExtensions.size() == 43);

constexpr std::array kDocumentExtensions = {
    "pdf"sv,  "xps"sv,   "oxps"sv, "doc"sv,  "docx"sv, "docm"sv,     "dot"sv,   "dotx"sv,
    "dotm"sv, "xls"sv,   "xlsx"sv, "xlsm"sv, "xlsb"sv, "xlt"sv,      "xltx"sv,  "xltm"sv,
    "xlam"sv, "csv"sv,   "tsv"sv,  "ppt"sv,  "pptx"sv, "pptm"sv,     "pot"sv,   "potx"sv,
    "potm"sv, "pps"sv,   "ppsx"sv, "ppsm"sv, "odt"sv,  "ott"sv,      "ods"sv,   "ots"sv,
    "odp"sv,  "otp"sv,   "rtf"sv,  "txt"sv,  "text"sv, "md"sv,       "markdown"sv, "epub"sv,
    "mobi"sv, "azw"sv,   "azw3"sv, "fb2"sv,  "djvu"sv, "djv"sv,      "chm"sv,   "pages"sv,
    "numbers"sv, "key"sv, "tex"sv, "latex"sv, "bib"sv, "json"sv,     "xml"sv,   "yaml"sv,
    "yml"sv,  "html"sv,  "htm"sv,  "mhtml"sv, "mht"sv, "log"sv,      "ini"sv,   "cfg"sv,
    "conf"sv, "nfo"sv};
static_assert(kDocumentExtensions.size() == 66);

constexpr std::array kMusicExtensions = {
    "mp3"sv, "flac"sv, "wav"sv,  "wave"sv, "m4a"sv,  "aac"sv, "ogg"sv, "oga"sv,
    "opus"sv, "wma"sv, "alac"sv, "aiff"sv, "aif"sv,  "aifc"sv, "ape"sv, "mka"sv,
    "mid"sv, "midi"sv, "amr"sv,  "ac3"sv,  "dts"sv,  "m3u"sv, "m3u8"sv, "pls"sv,
    "cue"sv, "cda"sv,  "ra"sv,   "ram"sv,  "au"sv,   "snd"sv, "caf"sv, "voc"sv};
static_assert(kMusicExtensions.size() == 32);

constexpr std::array kVideoExtensions = {
    "mp4"sv, "m4v"sv,  "mkv"sv,  "webm"sv, "avi"sv,  "mov"sv,  "qt"sv,    "wmv"sv,  "flv"sv,
    "f4v"sv, "mpg"sv,  "mpeg"sv, "mpe"sv,  "m2v"sv,  "mpv"sv,  "ts"sv,    "m2ts"sv, "mts"sv,
    "3gp"sv, "3g2"sv,  "ogv"sv,  "rm"sv,   "rmvb"sv, "vob"sv,  "asf"sv,   "divx"sv, "xvid"sv,
    "hevc"sv, "h265"sv, "h264"sv, "avchd"sv, "swf"sv, "mxf"sv};
static_assert(kVideoExtensions.size() == 33);

constexpr std::array kImageExtensions = {
    "jpg"sv,  "jpeg"sv, "jpe"sv,  "jfif"sv, "pjpeg"sv, "pjp"sv,  "png"sv,  "apng"sv, "gif"sv,
    "webp"sv, "bmp"sv,  "dib"sv,  "svg"sv,  "svgz"sv,  "heic"sv, "heif"sv, "avif"sv, "tif"sv,
    "tiff"sv, "ico"sv,  "icns"sv, "raw"sv,  "dng"sv,   "cr2"sv,  "cr3"sv,  "nef"sv,  "nrw"sv,
    "arw"sv,  "srf"sv,  "sr2"sv,  "raf"sv,  "orf"sv,   "rw2"sv,  "pef"sv,  "srw"sv,  "kdc"sv,
    "dcr"sv,  "mrw"sv,  "x3f"sv,  "psd"sv,  "psb"sv,   "ai"sv,   "eps"sv,  "ps"sv,   "jxl"sv,
    "jp2"sv,  "j2k"sv,  "jpf"sv,  "jpm"sv,  "mj2"sv,   "tga"sv,  "targa"sv, "dds"sv, "exr"sv,
    "hdr"sv,  "pic"sv,  "pict"sv, "pct"sv,  "wmf"sv,   "emf"sv};
static_assert(kImageExtensions.size() == 60);

// The demonstration rules point at the domain reserved for examples.
constexpr std::string_view kDemoURL = "https://downloads.example.com/files/demo.zip";
constexpr std::string_view kDemoHostPath = "downloads.example.com/files";
constexpr std::string_view kDemoDomain = "example.com";
constexpr std::string_view kDemoWildcard = "https://*.example.com/files/*.zip";
constexpr std::string_view kDemoRegex = R"(^https://downloads\.example\.com/files/[^/]+\.zip$)";

FileCategory category(std::string id, std::string name, bool enabled,
                      std::vector<FileCategoryRule> rules) {
  return {std::move(id), std::move(name), enabled, "", std::move(rules)};
}

}  // namespace

std::vector<FileCategory> DefaultFileCategories() {
  using namespace detail;
  std::vector<FileCategory> out;
  out.reserve(7);
  out.push_back(category(
      "compressed", "压缩文件", true,
      {extensionRule("compressed-extensions", "常见压缩格式", kCompressedExtensions),
       fileNameWildcardRule("compressed-split-wildcards", "常见分卷压缩包", kSplitArchivePatterns),
       fileNameRegexRule("compressed-split-numbered", "RAR/ZIP 编号分卷", R"(^.+\.(r|z)\d{2}$)")}));
  out.push_back(category("programs", "程序", true,
                         {extensionRule("programs-extensions", "安装包与应用", kProgramExtensions)}));
  out.push_back(category("documents", "文档", true,
                         {extensionRule("documents-extensions", "常见文档格式", kDocumentExtensions)}));
  out.push_back(category("music", "音乐", true,
                         {extensionRule("music-extensions", "常见音频格式", kMusicExtensions)}));
  out.push_back(category("video", "视频", true,
                         {extensionRule("video-extensions", "常见视频格式", kVideoExtensions)}));
  out.push_back(category("images", "图片", true,
                         {extensionRule("images-extensions", "常见图片格式", kImageExtensions)}));
  out.push_back(category(
      "rule-demo", "分类规则演示", false,
      {urlDemoRule("rule-demo-url-equals", "完整 URL 等于演示", "equals", std::string(kDemoURL)),
       urlDemoRule("rule-demo-url-contains", "完整 URL 包含演示", "contains",
                   std::string(kDemoHostPath)),
       urlDemoRule("rule-demo-url-domain-suffix", "完整 URL 域名后缀演示", "domain_suffix",
                   std::string(kDemoDomain)),
       urlDemoRule("rule-demo-url-wildcard", "完整 URL 通配符演示", "wildcard",
                   std::string(kDemoWildcard)),
       urlDemoRule("rule-demo-url-regex", "完整 URL 正则演示", "regex", std::string(kDemoRegex))}));
  return out;
}

}  // namespace qorv::config
