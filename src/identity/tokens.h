// Token resolution for Forgejo and Matrix: environment, the slot's saved
// credentials, the tea CLI's configuration, in each resolver's fixed order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tovan {

// Token of the first tea login (~/.config/tea/config.yml) whose URL host
// equals `host` exactly; "" when none (or the file is missing or malformed).
std::string tokenFromTeaConfig(const std::string& host);

// FORGEJO_TOKEN, then tea. Error: "no token found; set FORGEJO_TOKEN or configure tea".
Result<std::string> resolveToken(const std::string& host);

// FORGEJO_TOKEN, then the current slot's saved "forgejo_token", then tea.
Result<std::string> resolveForgejoToken(const std::string& host);

// The token of a Forgejo command that an agent runs. Inside a tovan-slot-N
// worktree the slot's own saved "forgejo_token" comes first, before
// FORGEJO_TOKEN and tea, so every command of a slot speaks as the slot's
// account; when no source has one, the error names credentials.json and the
// provisioning command. Outside a slot it is `outside(host)` unchanged.
Result<std::string> resolveSlotFirstToken(const std::string& host,
                                          Result<std::string> (*outside)(const std::string& host));

// MATRIX_TOKEN, then the current slot's saved "matrix_token", then MATRIX_BOT_TOKEN.
Result<std::string> resolveMatrixToken();

// The host name of an absolute URL ("https://[::1]:3000/x" -> "::1"): the
// authority's host without user info, port or IPv6 brackets. nullopt when
// the text has no scheme or does not parse as a URL; "" when it has a scheme
// but no authority.
std::optional<std::string> urlHostName(std::string_view url);

}  // namespace tovan
