// An append-only file of one-line records (a journal): each record is one
// line written with a single write, so a process killed at any moment leaves
// every whole line in place and at most one line cut short at the end, which
// reading leaves out. Replayed at start, it is rewritten (compacted) from
// what is still live, atomically. The file is created 0600 and only a file
// that this user alone can have written is read.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "core/result.h"

namespace tovan {

class RecordLog {
 public:
  explicit RecordLog(std::string path) : path_(std::move(path)) {}
  ~RecordLog();
  RecordLog(const RecordLog&) = delete;
  RecordLog& operator=(const RecordLog&) = delete;

  const std::string& path() const { return path_; }

  // The whole lines of the file, oldest first; a missing file has none. A
  // last line without its line feed (a write cut short) is left out. Errors
  // are readOwnFile's (isUntrustedFile() for a file someone else could have
  // written).
  Result<std::vector<std::string>> read() const;

  // Replaces the file by these lines (synced) and keeps it open for appends.
  Error rewrite(const std::vector<std::string>& lines);

  // One line (no line feed inside) at the end. Synced: on disk before it
  // returns; Buffered: in the system's cache, which outlives the process.
  Error append(std::string_view line, Durability durability);

  // Lines appended since the last rewrite, and how many that rewrite wrote.
  size_t appended() const { return appended_; }
  size_t rewritten() const { return rewritten_; }

 private:
  const std::string path_;
  int fd_ = -1;
  size_t appended_ = 0;
  size_t rewritten_ = 0;
};

}  // namespace tovan
