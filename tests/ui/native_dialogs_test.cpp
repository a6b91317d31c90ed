/*
 * Table-driven checks of three helpers: one builds a .torrent file name from a name and an id, one
 * adds the .torrent extension to a path, and one tells a user's cancel from other dialog errors.
 * The rows don't depend on each other, and a failure prints the input that caused it.
 */
#include "ui/native_dialogs.h"

#include <gtest/gtest.h>

namespace qorv::ui {
namespace {

TEST(TorrentExportFilename, FollowsTheNameRules) {
  struct Case {
    std::string name, id, want;
  };
  // Just the last extension goes, so "file.tar.gz" keeps "file.tar". The id stands in when nothing
  // is left of the name, and "download" when the trimmed id is empty too. "///" gives one "_",
  // which counts as a name, so "t" is not used there.
  const Case cases[] = {
      {"movie", "t1", "movie.torrent"},
      {"Ubuntu 24.04: Desktop.iso", "t1", "Ubuntu 24.04_ Desktop.torrent"},
      {"...", "task-7", "task-7.torrent"},
      {"...", "  ", "download.torrent"},
      {"", "", "download.torrent"},
      {"", " id9 ", "id9.torrent"},  // "." trims to nothing
      {"dir/sub/file.tar.gz", "t", "file.tar.torrent"},
      {"folder/", "t", "folder.torrent"},
      {"folder.v2/", "t", "folder.v2.torrent"},  // the extension of the whole name is empty
      {"///", "t", "_.torrent"},
      {"a<b>c:d\"e\\f|g?h*i", "t", "a_b_c_d_e_f_g_h_i.torrent"},
      {"tab\there\x01.bin", "t", "tab_here_.torrent"},
      {"  spaced name .mkv", "t", "spaced name.torrent"},
      {". .hidden", "t", "t.torrent"},  // ". " left after the cut, then trimmed away
      {"电影 第一部.mp4", "t", "电影 第一部.torrent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TorrentExportFilename(c.name, c.id), c.want) << "name " << c.name << " id " << c.id;
  }
}

TEST(WithTorrentExtension, AppendsUnlessTheExtensionIsTorrentInAnyCase) {
  struct Case {
    std::string path, want;
  };
  // A foreign extension is kept and added to, never replaced, and an existing .torrent keeps its
  // own case.
  const Case cases[] = {
      {"/tmp/x.torrent", "/tmp/x.torrent"},
      {"/tmp/x.TORRENT", "/tmp/x.TORRENT"},
      {"/tmp/x.Torrent", "/tmp/x.Torrent"},
      {"/tmp/x.txt", "/tmp/x.txt.torrent"},
      {"/tmp/x", "/tmp/x.torrent"},
      {"/tmp/a.torrent/x", "/tmp/a.torrent/x.torrent"},  // a dot before the last slash is no extension
      {"/tmp/x.torrent.bak", "/tmp/x.torrent.bak.torrent"},
      {"/tmp/.torrent", "/tmp/.torrent"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithTorrentExtension(c.path), c.want) << c.path;
}

TEST(IsNativeFileDialogCancelled, RecognisesBothSpellingsAloneOrAfterAPrefix) {
  struct Case {
    std::string text;
    bool cancelled;
  };
  // The phrase must end the text once outer blanks are trimmed; "later" after it makes this
  // another error.
  const Case cases[] = {
      {"cancelled by user", true},
      {"canceled by user", true},
      {"  Cancelled By User \n", true},
      {"dialog: canceled by user", true},
      {"save dialog: CANCELLED BY USER", true},
      {"dialog:cancelled by user", false},  // the prefix needs ": "
      {"cancelled by user later", false},
      {"not cancelled by user", false},
      {"permission denied", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNativeFileDialogCancelled(Error::New(c.text)), c.cancelled) << "\"" << c.text << "\"";
  }
  EXPECT_FALSE(IsNativeFileDialogCancelled(Error()));
}

}  // namespace
}  // namespace qorv::ui
