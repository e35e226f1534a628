// System-call errors in the program's wording.
#include "identity/os_error.h"

#include <cctype>
#include <system_error>

namespace tovan {

// Builds errors from errno values in the generic category, so that the code can be compared with
// std::errc whatever the message says.
std::string systemErrorText(int err) {
  std::string text = std::generic_category().message(err);
  // The cast to unsigned char is needed because tolower is undefined for negative char values
  // other than EOF.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error osError(std::string_view operation, std::string_view path, int err) {
  std::string message(operation);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += systemErrorText(err);
  return Error::system(std::error_code(err, std::generic_category()), std::move(message));
}

}  // namespace tovan
