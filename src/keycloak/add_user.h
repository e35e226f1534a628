// `keycloak add-user`: the command line that pre-registers a Google account.
// kcadm.sh runs inside the Keycloak pod through `kubectl exec`, logs in with
// the administrator password that the pod holds in its environment, and
// creates the user; every value the operator gives enters that remote shell
// line as one single-quoted word.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace tovan::keycloak {

struct AddUserOptions {
  std::string email;
  std::string firstName;
  std::string lastName;
  std::string realm = "kube";
  std::string ns = "authentication";
  std::string workload = "statefulset/keycloak";
};

inline constexpr const char* kKcadmPath = "/opt/bitnami/keycloak/bin/kcadm.sh";
inline constexpr const char* kKcadmConfig = "/tmp/kcadm.config";

// The login command and the create command joined with " && ", for `bash -c`
// inside the pod.
std::string addUserScript(const AddUserOptions& opts);

// The argument list of the kubectl process (no local shell is involved).
std::vector<std::string> kubectlArgs(const AddUserOptions& opts);

// Runs kubectl with its output passed through, then prints the success line.
Error runAddUser(const AddUserOptions& opts);

}  // namespace tovan::keycloak
