// The kcadm.sh command line and its run through kubectl (see add_user.h).
#include "keycloak/add_user.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/console.h"
#include "core/process.h"
#include "core/quote.h"

namespace tovan::keycloak {

std::string addUserScript(const AddUserOptions& opts) {
  // $KEYCLOAK_ADMIN_PASSWORD is expanded by the shell in the pod, so the
  // password never passes through this program.
  std::string login = fmt::format(
      "{} config credentials --config {} --server http://localhost:8080 --realm master --user keycloak "
      "--password \"$KEYCLOAK_ADMIN_PASSWORD\"",
      kKcadmPath, kKcadmConfig);
  std::string create = fmt::format(
      "{} create users --config {} -r {} -s {} -s {} -s enabled=true -s emailVerified=true -s {} -s {}", kKcadmPath,
      kKcadmConfig, shellQuote(opts.realm), "email=" + shellQuote(opts.email), "username=" + shellQuote(opts.email),
      "firstName=" + shellQuote(opts.firstName), "lastName=" + shellQuote(opts.lastName));
  return login + " && " + create;
}

std::vector<std::string> kubectlArgs(const AddUserOptions& opts) {
  return {"kubectl", "-n", opts.ns, "exec", opts.workload, "--", "bash", "-c", addUserScript(opts)};
}

Error runAddUser(const AddUserOptions& opts) {
  if (opts.email.empty()) return Error::usage("--email is required");
  std::fflush(stdout);
  ProcessResult result = runProcess(kubectlArgs(opts), {.output = ProcessOutput::PassThrough});
  if (result.error) return Error::wrapAs("kubectl exec failed: " + result.error.message(), result.error);
  printOut(fmt::format("user {} created in realm {}\n", opts.email, opts.realm));
  return {};
}

}  // namespace tovan::keycloak
