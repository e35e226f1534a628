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

// How the mode given to writeFileAtomic is applied: reduced by the process's
// file-creation mask as open(2) does, or set exactly (an existing file's mode
// carried over to its replacement).
enum class ModeRule { ApplyUmask, Exact };

// Writes the bytes to a new temporary file beside `path` and renames it over
// `path`, so readers see the old or the new complete file. The temporary file
// has a unique name ("<path>.tmp-" and random letters) and is created
// exclusively without following a link, so nobody can plant it beforehand
// nor point it elsewhere; it never has more permissions than `mode` and is
// removed when a step fails. Synced flushes the file to disk before the
// rename and the directory after it, so that also holds after a crash. The
// error names the failed step's path and the system's text; `failedStep`,
// when given, is set on failure.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      Durability durability, AtomicWriteStep* failedStep = nullptr,
                      ModeRule modeRule = ModeRule::ApplyUmask);

// Reads a file that only this process's user can have written: it is opened
// without following a symbolic link and read only when it is a regular file
// owned by the effective user that neither group nor others may write. Such
// a refusal is an error for which isUntrustedFile() holds, whose message says
// why ("<path> is a symbolic link", "<path> is owned by uid 1001, not by this
// user (uid 1000)", "<path> is writable by group or others (mode 0666)").
// Other failures read as readFile's.
Result<std::string> readOwnFile(const std::string& path);
bool isUntrustedFile(const Error& err);

// Reads a file that holds a secret (a token): a regular file that neither
// group nor others may read or write, as ssh demands of its keys. A symbolic
// link is followed (the credentials directory of a service may hold one);
// the refusal, for which isUntrustedFile() holds, says why ("<path> is
// readable or writable by group or others (mode 0644); make it 0600"). The
// contents never appear in an error.
Result<std::string> readSecretFile(const std::string& path);

// Takes group's and others' permissions away from an existing regular file
// that holds tokens or private text (comments, issue titles). Returns the
// warning to give when it did ("<path> was readable by group or others (mode
// 0644); narrowed to 0600"), or empty when the file was already private, is
// missing, or is no regular file. The descriptor form acts on an open file.
std::string narrowToOwner(const std::string& path);
std::string narrowToOwner(int fd, const std::string& path);

// Flushes the directory that holds `path` to disk, so that a rename or
// removal done there survives a power cut.
Error syncParentDirectory(const std::string& path);

}  // namespace tovan
