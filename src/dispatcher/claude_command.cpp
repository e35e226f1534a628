// parseClaudeCommand: first occurrence, case-insensitive, one line of intent.
#include "dispatcher/claude_command.h"

#include "dispatcher/trim_space.h"

namespace tovan::dispatcher {

ClaudeCommand parseClaudeCommand(std::string_view comment) {
  static constexpr std::string_view kWord = "/claude";
  // Lowering only ASCII letters keeps byte positions equal in both texts; no
  // other character lowers to a letter of the command word.
  const std::string lowered = lowerASCII(comment);
  auto at = lowered.find(kWord);
  if (at == std::string::npos) return {};
  std::string_view rest = trimSpace(comment.substr(at + kWord.size()));
  rest = trimSpace(rest.substr(0, rest.find('\n')));
  ClaudeCommand command;
  command.found = true;
  command.intent = std::string(rest);
  const std::string word = lowerASCII(rest);
  command.stop = word == "stop" || word == "cancel";
  return command;
}

}  // namespace tovan::dispatcher
