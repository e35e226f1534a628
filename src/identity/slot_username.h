// The bot login of a slot, shared by the Forgejo and Matrix account provisioning.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovan {

// Without an operator: "<slot>-bot". With one: "<agent>-<operator>-<N>" when
// the slot name ends in "-" and a run of ASCII digits N (kept as written,
// leading zeros included), else "<agent>-<operator>-<slot>".
std::string slotUsername(std::string_view agent, std::string_view operatorName, std::string_view slot);

// The trailing digits after the last "-" of a slot name ("007" of
// "tovan-slot-007"), when the name ends in "-" and one or more ASCII digits.
std::optional<std::string> slotNumberSuffix(std::string_view slot);

}  // namespace tovan
