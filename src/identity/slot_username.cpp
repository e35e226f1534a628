// Bot logins derived from slot names.
#include "identity/slot_username.h"

namespace tovan {

// Builds a slot's bot login, replacing the slot name by its trailing number when an operator is
// given.
std::optional<std::string> slotNumberSuffix(std::string_view slot) {
  size_t start = slot.size();
  while (start > 0 && slot[start - 1] >= '0' && slot[start - 1] <= '9') --start;
  // For "tovan-slot-007" start stops at 11, after the '-', giving "007"; "slot7" has no '-' there
  // and "7" nothing before it.
  if (start == slot.size() || start == 0 || slot[start - 1] != '-') return std::nullopt;
  return std::string(slot.substr(start));
}

std::string slotUsername(std::string_view agent, std::string_view operatorName, std::string_view slot) {
  if (operatorName.empty()) return std::string(slot) + "-bot";
  std::string prefix = std::string(agent) + "-" + std::string(operatorName) + "-";
  if (auto digits = slotNumberSuffix(slot)) return prefix + *digits;
  return prefix + std::string(slot);
}

}  // namespace tovan
