// Standard input and output of the one-shot commands (see console.h).
#include "core/console.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <cstdlib>
#include <ext/stdio_sync_filebuf.h>
#include <ostream>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tovan {

// Reads all of standard input and writes text to the standard streams, remembering whether output
// was lost. printOut and the stream from standardOutput() share stdio's stdout, so their text
// keeps its order. A failed printOut stores its errno in outputFailure, while a failed stream
// write leaves only stdout's error mark. standardOutputError() combines both, so it must be called
// after the last write.
Result<std::string> readStandardInput() {
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      // Saved first, since building the message may change errno.
      int code = errno;
      std::string reason = std::strerror(code);
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
      return Error::system(std::error_code(code, std::generic_category()), "read /dev/stdin: " + reason);
    }
  }
}

namespace {

// errno of the first failed write to standard output, 0 while none failed.
std::atomic<int> outputFailure{0};

void noteOutputFailure() {
  int expected = 0;
  // The exchange succeeds only while the value is still 0, so a later failure can't replace the
  // first. EIO stands in for an errno of 0, which would read as no failure.
  outputFailure.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
}

}  // namespace

void printOut(std::string_view text) {
  // Clears a stale errno, which would otherwise be recorded as this write's cause.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    noteOutputFailure();
  }
}

Error standardOutputError() {
  errno = 0;
  if (std::fflush(stdout) != 0) noteOutputFailure();
  // A write through standardOutput() that failed left only the stream's mark.
  if (std::ferror(stdout) != 0 && outputFailure.load() == 0) {
    // The failed write's own errno is no longer known here, so a general I/O error is reported.
    errno = EIO;
    noteOutputFailure();
  }
  const int code = outputFailure.load();
  if (code == 0) return {};
  std::string reason = std::strerror(code);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error::system(std::error_code(code, std::generic_category()), "writing standard output: " + reason);
}

void printErr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::ostream& standardOutput() {
  // Unbuffered over stdio, as std::cout is while synchronised with it.
  static __gnu_cxx::stdio_sync_filebuf<char> buffer(stdout);
  static std::ostream stream(&buffer);
  return stream;
}

std::ostream& standardError() {
  static __gnu_cxx::stdio_sync_filebuf<char> buffer(stderr);
  static std::ostream stream(&buffer);
  return stream;
}

std::size_t outputColumns() {
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr && *columns != '\0') {
    char* end = nullptr;
    long n = std::strtol(columns, &end, 10);
    // "80" gives 80; "80x", "0" and "-5" fall through to the terminal's width.
    if (*end == '\0' && n > 0) return static_cast<std::size_t>(n);
  }
  struct winsize size {};
  if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 0;
}

}  // namespace tovan
