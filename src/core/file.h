// Small file helpers that keep the system's error text and code.
#pragma once

#include <string>
#include <sys/types.h>

#include "core/error.h"
#include "core/result.h"

namespace tovan {

// The whole file. Errors read like "open <path>: no such file or directory"
// and keep the errno in Error::code() (use err.is(std::errc::no_such_file_or_directory)).
Result<std::string> readFile(const std::string& path);

enum class Durability { Buffered, Synced };

// The part of writeFileAtomic that failed: writing the temporary file, or
// putting it in place (the rename, and with Synced the directory's flush).
enum class AtomicWriteStep { Write, Rename };

// Writes the bytes to path + ".tmp" (created with `mode`, subject to the
// umask, or truncated) and renames it over `path`, so readers see the old or
// the new complete file. Synced flushes the file to disk before the rename
// and the directory after it, so that also holds after a crash. The error names the failed step's path and the
// system's text; `failedStep`, when given, is set on failure.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      Durability durability, AtomicWriteStep* failedStep = nullptr);

// Flushes the directory that holds `path` to disk, so that a rename or
// removal done there survives a power cut.
Error syncParentDirectory(const std::string& path);

}  // namespace tovan
