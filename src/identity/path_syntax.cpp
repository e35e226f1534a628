// Lexical path operations used by slot detection and the credentials location.
#include "identity/path_syntax.h"

#include <vector>

namespace tovan {

// Works on the text of paths alone, so symbolic links are not followed. cleanPath keeps a stack of
// elements: a//b/../c pushes a and b, drops b at the double dot and gives a/c. dirName and
// joinPath pass their results through it, while baseName only strips separators.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';

  std::vector<std::string_view> kept;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;

    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A kept double dot is not popped, so ../../a stays as it is instead of shrinking to a.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);  // a relative path may climb above its start
      }
      // ".." at the root stays at the root
      continue;
    }
    kept.push_back(element);
  }

  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the cut so that the parent of /a is / and not an empty string, which
  // would clean to a dot.
  return cleanPath(path.substr(0, slash + 1));
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // Tested before cleaning, since cleanPath would turn the empty string into a dot.
  if (joined.empty()) return "";
  return cleanPath(joined);
}

}  // namespace tovan
