// App's methods that open native dialogs or size the window.

#include "base/quote.h"
#include "manager/download_manager.h"
#include "ui/app.h"
#include "ui/native_dialogs.h"
#include "ui/window_scale.h"

namespace qorv::ui {

void App::prepareNativeFileDialog(ShellHost& host) {
  if (ensure_main_window_) {
    // A window that was missing, hidden or minimised needs a moment to be
    // up, or the dialog opens behind it or without a parent.
    if (ensure_main_window_()) sleep_(kDialogWindowSettle);
    return;
  }
  if (auto window = main_window_.Get()) {
    (void)host.RunOnUiSync([&window] {
      window->Show();
      window->Present();
    });
  }
}

std::string App::pick(const OpenDialogOptions& options) {
  ShellHost* shell = host();
  // Before the shell exists (the extension API's folder picker during
  // start-up) there is nothing to show a dialog with.
  if (shell == nullptr) return {};
  prepareNativeFileDialog(*shell);
  auto chosen = shell->GetDialogs().Open(options);
  if (!chosen) return {};
  return std::string(TrimSpace(*chosen));
}

std::string App::SelectDirectory() {
  OpenDialogOptions options;
  options.title = "选择保存目录";
  options.can_choose_directories = true;
  return pick(options);
}

std::string App::SelectTorrentFile() {
  OpenDialogOptions options;
  options.title = "选择 Torrent 文件";
  options.can_choose_files = true;
  options.filters = {{"Torrent 文件 (*.torrent)", "*.torrent"}};
  return pick(options);
}

Result<std::string> App::BTExportTorrentFile(const std::string& id) {
  auto task = manager_.GetBTTask(id);
  if (!task) return Fail(task.error());
  ShellHost* shell = host();
  if (shell == nullptr) return Fail(Error::New("应用尚未初始化"));
  prepareNativeFileDialog(*shell);

  SaveDialogOptions options;
  options.can_create_directories = true;
  options.message = "导出 Torrent 种子文件";
  options.button_text = "导出";
  options.suggested_name = TorrentExportFilename(task->Name, task->ID);
  options.filters = {{"Torrent 种子文件", "*.torrent"}};
  options.allow_other_file_types = false;
  if (!TrimSpace(task->SaveRoot).empty()) options.starting_folder = task->SaveRoot;

  auto chosen = shell->GetDialogs().Save(options);
  if (!chosen) {
    if (IsNativeFileDialogCancelled(chosen.error())) return std::string();
    return Fail(chosen.error());
  }
  if (TrimSpace(*chosen).empty()) return std::string();
  std::string path = WithTorrentExtension(*chosen);
  if (auto exported = manager_.ExportBTTorrentFile(id, path); !exported) return Fail(exported.error());
  return path;
}

void App::ApplyWindowScale(int32_t percent) {
  if (percent < kMinWindowScalePercent || percent > kMaxWindowScalePercent) return;
  ShellHost* shell = host();
  if (shell == nullptr) return;
  // A failed query counts as no display.
  auto displays = shell->Displays();
  const std::vector<Rect> found = displays ? std::move(*displays) : std::vector<Rect>{};
  auto window = main_window_.Get();
  if (!window) return;
  (void)shell->RunOnUiSync([&] {
    auto size = ScaledWindowSize(percent, found, WindowGeometry{window->Position(), window->GetSize()});
    if (!size) return;
    window->SetSize(*size);
    window->Center();
  });
}

}  // namespace qorv::ui
