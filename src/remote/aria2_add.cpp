#include "remote/aria2_add.h"

#include <chrono>

#include "base/logger.h"
#include "base/quote.h"
#include "remote/aria2_bt_options.h"
#include "remote/aria2_params.h"
#include "remote/client_names.h"

namespace qorv::remote {
namespace {

using namespace std::chrono_literals;

// Request defaults of a task made over aria2, where the settings say nothing.
constexpr int64_t kAria2DefaultThreads = 8;
constexpr int64_t kAria2BufferSize = 65536;
constexpr auto kAria2ConnectionTimeout = 10s;
constexpr auto kAria2ReadTimeout = 30s;
constexpr const char* kAria2TLSFingerprint = "chrome";
constexpr const char* kAria2TorrentSource = "torrent";

bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A header line reaches the request as written, so a line break inside it
// would let the caller append header lines (or a body) of its own.
Status applyHeaderLine(const std::string& line, config::DownloadConfig& cfg) {
  if (hasLineBreakOrNul(line)) return Fail(Error::New("请求头不能包含换行符"));
  auto colon = line.find(':');
  if (colon == std::string::npos) return Fail(Errorf("请求头格式无效: {}", Quote(line)));
  std::string name(TrimSpace(std::string_view(line).substr(0, colon)));
  std::string value(TrimSpace(std::string_view(line).substr(colon + 1)));
  if (name.empty()) return Fail(Error::New("请求头名不能为空"));
  std::string lower = ToLowerASCII(name);
  if (lower == "referer") {
    cfg.Referer = value;
  } else if (lower == "user-agent") {
    cfg.UserAgent = value;
  } else if (lower == "cookie") {
    cfg.Cookie = value;
  } else {
    cfg.Headers[name] = value;
  }
  return Ok();
}

// "out" and "dir" reach the manager as written: it keeps only the last
// element of "out" (so the file never leaves its folder) and refuses a
// relative folder with its own text. A NUL would make the folder that is
// checked differ from the one that is written to, so it never gets there,
// nor does any other control character.
Status checkNoNul(std::string_view option, const std::string& value) { return CheckClientNameText(option, value); }

void notifyAria2CreateError(Aria2Backend& backend, const std::string& source, const Error& err) {
  Logf("[Aria2RPC] 创建任务失败: {}", err);
  Json payload = Json::object();
  payload["error"] = err.Message();
  // Shown and copied in a toast: no password, as in a log line.
  payload["url"] = MaskURLPasswordsInText(source);
  backend.EmitEvent("aria2_task_error", payload);
}

void startAria2TaskAsync(const std::shared_ptr<Aria2Backend>& backend, const std::string& id, bool bittorrent) {
  // On a thread of the manager's, which joins it before the backend goes.
  backend->RunInBackground(fmt::format("Aria2 自动启动任务 {}", id), [backend = backend.get(), id, bittorrent] {
    auto st = bittorrent ? backend->StartBTTask(id) : backend->StartTask(id);
    if (!st) Logf("[Aria2RPC] 自动启动任务失败: {}", st.error());
  });
}

Result<std::string> createAria2DownloadTask(const std::shared_ptr<Aria2Backend>& backend, const ContextPtr& ctx,
                                            const std::string& uri, const Json& options) {
  auto settings = backend->Settings();
  if (!settings) return Fail(Error::New("全局设置为空"));
  auto request = buildAria2DownloadConfig(*settings, options);
  if (!request) return Fail(request.error());
  auto auto_start = aria2AutoStart(*settings, options);
  if (!auto_start) return Fail(auto_start.error());

  if (backend->HasTaskWithURL(uri)) {
    Logf("[Aria2RPC] 发现重复任务，跳过添加: {}", LogURL(uri));
    backend->EmitEvent("aria2_task_exists", Json(MaskURLPasswordsInText(uri)));
    return Fail(Error::New("任务已存在"));
  }

  Logf("[Aria2RPC] 收到 addUri 请求: URL={}, 文件名={}, 保存路径={}", LogURL(uri), request->config.FileName,
       request->save_dir);
  auto created = backend->CreateTask(
      ctx, uri, request->save_dir, std::make_unique<config::DownloadConfig>(std::move(request->config)));
  if (!created) {
    notifyAria2CreateError(*backend, uri, created.error());
    return Fail(Wrapf("创建任务失败: {}", created.error()));
  }
  if (*auto_start) startAria2TaskAsync(backend, *created, false);
  backend->ActivateWindow();
  return *created;
}

// Releases a preview's token when it goes out of scope: a preview lives
// only until the creation call that uses it ends, on every way out.
class PreviewRelease {
 public:
  PreviewRelease(Aria2Backend& backend, std::string token) : backend_(backend), token_(std::move(token)) {}
  ~PreviewRelease() { backend_.RemoveBTMetadataPreview(token_); }
  PreviewRelease(const PreviewRelease&) = delete;
  PreviewRelease& operator=(const PreviewRelease&) = delete;

 private:
  Aria2Backend& backend_;
  std::string token_;
};

Result<std::string> createAria2BTTask(const std::shared_ptr<Aria2Backend>& backend, const Aria2BTPreview& preview,
                                      const Json& options, const std::string& source) {
  if (preview.Token.empty()) return Fail(Error::New("BT metadata 预览为空"));
  PreviewRelease release(*backend, preview.Token);
  auto settings = backend->Settings();
  if (!settings) return Fail(Error::New("全局设置为空"));

  torrent::AddTaskRequest request;
  request.PreviewToken = preview.Token;
  auto files = btSelectionsFromAria2(options, preview.Meta.Files);
  if (!files) return Fail(files.error());
  request.Files = std::move(*files);
  auto seed = btSeedPolicyFromAria2(*settings, options);
  if (!seed) return Fail(seed.error());
  request.Seed = *seed;
  auto sequential = btSequentialFromAria2(options);
  if (!sequential) return Fail(sequential.error());
  request.Sequential = *sequential;
  auto auto_start = aria2AutoStart(*settings, options);
  if (!auto_start) return Fail(auto_start.error());

  request.SaveRoot = btSaveRootFromAria2(*settings, options);
  if (auto st = checkNoNul("dir", request.SaveRoot); !st) return Fail(st.error());
  if (request.SaveRoot.empty()) return Fail(Error::New("BT 保存目录为空"));
  // Starting is our own background step, after the reply's id exists.
  request.Start = false;

  auto created = backend->CreateBTTask(request);
  if (!created) {
    notifyAria2CreateError(*backend, source, created.error());
    return Fail(Wrapf("创建 BT 任务失败: {}", created.error()));
  }
  if (*auto_start) startAria2TaskAsync(backend, created->ID, true);
  backend->ActivateWindow();
  return created->ID;
}

// Holds the request's thread until the magnet's metadata arrives, the
// inspection fails, or the client goes away (the request's context ends),
// which cancels the inspection.
Result<std::string> createAria2MagnetTask(const std::shared_ptr<Aria2Backend>& backend, const ContextPtr& ctx,
                                          const std::string& magnet, const Json& options) {
  auto inspection = backend->StartBTMagnetInspection(magnet, true);
  if (!inspection) {
    notifyAria2CreateError(*backend, magnet, inspection.error());
    return Fail(inspection.error());
  }
  auto preview = backend->WaitBTMagnetInspection(ctx, *inspection);
  if (!preview) {
    backend->CancelBTMagnetInspection(*inspection);
    notifyAria2CreateError(*backend, magnet, preview.error());
    return Fail(preview.error());
  }
  return createAria2BTTask(backend, *preview, options, magnet);
}

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> decodeAria2Base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned quad[4];
  int have = 0;
  int padding = 0;
  size_t i = 0;
  auto illegal = [](size_t at) { return Errorf("illegal base64 data at input byte {}", at); };
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding may only complete a group of two or three characters.
      if (have < 2) return Fail(illegal(i));
      padding = 4 - have;
      size_t j = i + 1;
      int seen = 1;
      for (; j < text.size() && seen < padding; ++j) {
        if (text[j] == '\r' || text[j] == '\n') continue;
        if (text[j] != '=') return Fail(illegal(j));
        ++seen;
      }
      if (seen < padding) return Fail(illegal(text.size()));
      for (; j < text.size(); ++j) {
        if (text[j] != '\r' && text[j] != '\n') return Fail(illegal(j));
      }
      i = text.size();
      break;
    }
    int v = base64Value(c);
    if (v < 0) return Fail(illegal(i));
    quad[have++] = static_cast<unsigned>(v);
    if (have == 4) {
      unsigned n = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
      out += static_cast<char>(n >> 16);
      out += static_cast<char>(n >> 8 & 0xFF);
      out += static_cast<char>(n & 0xFF);
      have = 0;
    }
  }
  if (padding == 0) {
    if (have != 0) return Fail(illegal(text.size()));
    return out;
  }
  unsigned n = quad[0] << 18 | quad[1] << 12 | (have > 2 ? quad[2] << 6 : 0);
  // Bits below the last whole byte must be zero, as strict decoders demand.
  if (have == 2 && (quad[1] & 0xF) != 0) return Fail(illegal(text.size()));
  if (have == 3 && (quad[2] & 0x3) != 0) return Fail(illegal(text.size()));
  out += static_cast<char>(n >> 16);
  if (have == 3) out += static_cast<char>(n >> 8 & 0xFF);
  return out;
}

Result<Aria2DownloadRequest> buildAria2DownloadConfig(const config::AppSettings& settings,
                                                      const Json& options) {
  Aria2DownloadRequest req;
  auto& cfg = req.config;
  cfg.FileName = aria2OptionString(options, "out");
  if (auto st = checkNoNul("out", cfg.FileName); !st) return Fail(st.error());
  cfg.UserAgent = config::DefaultConfig().UserAgent;
  cfg.ThreadCount = settings.DefaultThreads > 0 ? settings.DefaultThreads : kAria2DefaultThreads;
  cfg.NetworkProtocol = settings.DefaultNetworkProtocol.empty() ? "auto" : settings.DefaultNetworkProtocol;
  cfg.SmartChunking = settings.DefaultSmartChunking;
  cfg.HedgedRequestEnabled = true;
  cfg.ConnectionTimeout = kAria2ConnectionTimeout;
  cfg.ReadTimeout = kAria2ReadTimeout;
  cfg.BufferSize = kAria2BufferSize;
  cfg.TLSFingerprint = kAria2TLSFingerprint;
  cfg.ValidateCertificate = true;
  cfg.ProxyType = config::ProxyType::kNone;
  cfg.FTPPassiveMode = true;

  Json header = Json();
  if (options.is_object()) {
    if (auto it = options.find("header"); it != options.end()) header = *it;
  }
  auto lines = aria2HeaderValues(header);
  if (!lines) return Fail(lines.error());
  for (const auto& line : *lines) {
    if (auto st = applyHeaderLine(line, cfg); !st) return Fail(st.error());
  }
  req.save_dir = aria2OptionString(options, "dir");
  if (auto st = checkNoNul("dir", req.save_dir); !st) return Fail(st.error());
  return req;
}

Result<bool> aria2AutoStart(const config::AppSettings& settings, const Json& options) {
  if (!options.is_object()) return settings.Aria2AutoStart;
  auto it = options.find("pause");
  if (it == options.end()) return settings.Aria2AutoStart;
  auto pause = aria2Bool(*it, "pause");
  if (!pause) return Fail(pause.error());
  return settings.Aria2AutoStart && !*pause;
}

Result<std::string> handleAddURI(const std::shared_ptr<Aria2Backend>& backend,
                                 const ContextPtr& ctx, const std::vector<Json>& params) {
  auto uris = aria2URIListParam(params);
  if (!uris) return Fail(uris.error());
  auto options = aria2OptionsParam(params, 1);
  if (!options) return Fail(options.error());
  const std::string& uri = uris->front();
  if (ToLowerASCII(uri).starts_with("magnet:?")) {
    return createAria2MagnetTask(backend, ctx, uri, *options);
  }
  return createAria2DownloadTask(backend, ctx, uri, *options);
}

Result<std::string> handleAddTorrent(const std::shared_ptr<Aria2Backend>& backend,
                                     const std::vector<Json>& params) {
  auto text = aria2StringParam(params, 0, "torrent metainfo");
  if (!text) return Fail(text.error());
  auto too_large = [] { return Errorf("torrent metainfo 超过 {} 字节", kAria2MaxTorrentBytes); };
  if (static_cast<int64_t>(text->size() / 4 * 3) > kAria2MaxTorrentBytes + 2) return Fail(too_large());
  auto bytes = decodeAria2Base64(*text);
  if (!bytes) return Fail(Wrapf("torrent metainfo base64 无效: {}", bytes.error()));
  if (static_cast<int64_t>(bytes->size()) > kAria2MaxTorrentBytes) return Fail(too_large());
  Json options = Json::object();
  if (params.size() > 2) {
    auto read = aria2OptionsParam(params, 2);
    if (!read) return Fail(read.error());
    options = *read;
  } else if (params.size() == 2 && params[1].is_object()) {
    options = params[1];
  }
  auto preview = backend->InspectBTTorrentBytes(*bytes);
  if (!preview) {
    notifyAria2CreateError(*backend, kAria2TorrentSource, preview.error());
    return Fail(preview.error());
  }
  return createAria2BTTask(backend, *preview, options, kAria2TorrentSource);
}

}  // namespace qorv::remote
