// `tovan matrix provision`: Matrix accounts for slots and the dispatcher,
// created through the authentication service's administration tool
// (mas-cli, run with `kubectl exec` inside its deployment, no shell), each
// with a fresh compatibility token, printed and optionally saved.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace tovan::matrix {

struct ProvisionOptions {
  std::string namespaceName = "matrix";
  std::string homeserver;  // a server name; a leading https:// or http:// is dropped
  std::vector<std::string> slots;
  std::string agent = "claude";
  std::string operatorName;
  bool dispatcher = false;
  std::string format = "table";
  bool save = false;
};

struct ProvisionResult {
  std::string slot;
  std::string username;
  std::string mxid;
  std::string token;
  bool created = false;
};

// The process output of `kubectl exec -n <ns> deployment/... -- mas-cli
// manage <args...>` (stdout and stderr together) and its error.
struct MasOutput {
  std::string output;
  Error error;
};
MasOutput masExec(const std::string& namespaceName, const std::vector<std::string>& args);

// created = true when registered now, false when the user existed already.
Result<bool> masRegisterUser(const std::string& namespaceName, const std::string& username,
                             const std::string& displayName);
Result<std::string> masIssueToken(const std::string& namespaceName, const std::string& username);

// The first compatibility token ("mct_" and letters, digits, underscores) in
// the text; "" when there is none.
std::string findCompatibilityToken(const std::string& text);

// The display name of a slot's account ("Claude KIV-1", "Claude (spare)").
std::string slotDisplayName(const std::string& agent, const std::string& operatorName, const std::string& slot);

// Provisions, then prints the results to `out` (nothing when a step failed);
// warnings go to `err`.
Error runMatrixProvision(const ProvisionOptions& options, std::ostream& out, std::ostream& err);

}  // namespace tovan::matrix
