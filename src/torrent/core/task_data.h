#pragma once
// What a task record promises about its data on disk.

#include "torrent/core/task.h"

namespace qorv::torrent {

// Whether every selected data file of the task lies on disk under its
// final name with its full size, as a record that says complete promises
// (a file deleted while the application was stopped breaks that promise,
// and the task then owes verification). Sizes only; no content is read.
// Any thread; touches only the file system.
bool SelectedDataOnDisk(const Task& task);

}  // namespace qorv::torrent
