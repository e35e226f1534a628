// Random bot passwords (see random_password.h).
#include "forgejo/random_password.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string.h>
#include <system_error>

namespace tovan::forgejo {

namespace {

// Fetches kernel random bytes and maps them to password characters. systemRandomBytes loops over
// getrandom, since one call may deliver less than asked, and passes the unfilled rest to
// readDevURandom if the call is missing. randomPassword takes its byte source as a parameter and
// keeps drawing until the length is reached.
Error errnoError(const char* what) {
  // Copied at once, because building the strings below may change errno.
  int code = errno;
  return Error::system(std::error_code(code, std::generic_category()), std::string(what) + ": " + std::strerror(code));
}

Error readDevURandom(unsigned char* buffer, std::size_t size) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open /dev/urandom");
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = ::read(fd, buffer + done, size - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      // The error is built before close, which could overwrite errno.
      Error err = got == 0 ? Error::make("read /dev/urandom: unexpected end of file") : errnoError("read /dev/urandom");
      ::close(fd);
      return err;
    }
  }
  ::close(fd);
  return {};
}

}  // namespace

Error systemRandomBytes(unsigned char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = ::getrandom(buffer + done, size - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0 && errno == ENOSYS) {
      // Bytes already delivered stay; only the remainder is read from the device.
      return readDevURandom(buffer + done, size - done);
    } else if (got < 0 && errno != EINTR) {
      return errnoError("getrandom");
    }
  }
  return {};
}

Result<std::string> randomPassword(const RandomBytes& source) {
  // 256 % 62 is 8, so without the limit the letters a to h would each have five byte values and
  // the others four.
  constexpr unsigned kLimit = 256 - 256 % kPasswordAlphabet.size();  // 248
  std::string password;
  password.reserve(kPasswordLength);
  std::array<unsigned char, kPasswordLength> bytes{};
  while (password.size() < kPasswordLength) {
    // Only as many bytes as characters are still missing, so none is wasted.
    std::size_t want = kPasswordLength - password.size();
    if (auto err = source(bytes.data(), want)) return Error::wrap("generating password", err);
    for (std::size_t i = 0; i < want; ++i) {
      // Byte 65 gives 65 % 62 = 3, the letter d. A dropped byte leaves the password short, so the
      // outer loop asks for more.
      if (bytes[i] < kLimit) password += kPasswordAlphabet[bytes[i] % kPasswordAlphabet.size()];
    }
  }
  // The buffer held material of the password.
  ::explicit_bzero(bytes.data(), bytes.size());
  return password;
}

}  // namespace tovan::forgejo
