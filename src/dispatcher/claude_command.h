// Recognition of "/claude" commands in comment text.
#pragma once

#include <string>
#include <string_view>

namespace tovan::dispatcher {

inline constexpr const char* kDefaultIntent = "(no specific instructions)";

struct ClaudeCommand {
  std::string intent;  // the rest of the command's line (or the next non-blank line)
  bool stop = false;   // "stop" or "cancel", any letter case
  bool found = false;  // the text holds "/claude" at all
};

// Takes the first "/claude" in any letter case, wherever it stands, in the
// text as a person sees it (removeHiddenText); the intent is the text after
// it, trimmed, cut at its first line feed and trimmed again. No word
// boundary is required after the command word.
ClaudeCommand parseClaudeCommand(std::string_view comment);

}  // namespace tovan::dispatcher
