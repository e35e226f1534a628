// parseClaudeCommand: first occurrence, case-insensitive, one line of intent.
#include "dispatcher/claude_command.h"

#include "core/hidden_text.h"
#include "dispatcher/trim_space.h"

namespace tovan::dispatcher {

ClaudeCommand parseClaudeCommand(std::string_view text) {
  static constexpr std::string_view kWord = "/claude";
  // Only what a person sees on the page commands: a command hidden in an
  // HTML comment or spelt with invisible characters is no command, and the
  // intent handed to the agent holds nothing hidden.
  const std::string cleaned = removeHiddenText(text);
  const std::string_view comment = cleaned;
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
