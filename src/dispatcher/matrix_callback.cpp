// Turning "!claude" chat messages into requests, for allowed senders only.
#include "dispatcher/matrix_callback.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/hidden_text.h"
#include "core/log.h"
#include "core/quote.h"
#include "dispatcher/claude_command.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/trim_space.h"

namespace tovan::dispatcher {

// Hidden text is removed before the prefix is looked for, so a command the reader cannot see does
// not count. "  !Claude fix tests" gives the intent "fix tests", "!claudefix" gives "fix", and a
// bare "!claude" gives the default intent.
WakeupEvent matrixRequestEvent(const std::string& roomID, const std::string& sender,
                               const std::string& body) {
  static constexpr std::string_view kPrefix = "!claude";
  // Must outlive text, which is a view into it.
  const std::string visible = removeHiddenText(body);
  std::string_view text = trimSpace(visible);
  // substr stops at the end of a short body, so an empty or shorter message simply fails the
  // comparison.
  if (lowerASCII(text.substr(0, kPrefix.size())) != kPrefix) return {};
  std::string intent(trimSpace(text.substr(kPrefix.size())));
  if (intent.empty()) intent = kDefaultIntent;
  WakeupEvent evt;
  evt.event = "matrix_message";
  evt.title = "Matrix message from " + sender;
  evt.user = sender;
  evt.comment = intent;
  evt.matrixRoomID = roomID;
  evt.matrixSource = true;
  return evt;
}

// Splits at the first colon, which keeps a port in the server part. "@a:" gives an empty name,
// just like an id without a colon.
std::string matrixServerName(const std::string& userID) {
  auto colon = userID.find(':');
  return colon == std::string::npos ? std::string() : userID.substr(colon + 1);
}

// "@ann:example.org" is kept whole in users_, while "*:example.org" is kept as "example.org" in
// servers_. One bad entry fails the whole list, so no partial policy is returned.
Result<std::shared_ptr<MatrixSenderPolicy>> MatrixSenderPolicy::make(const std::vector<std::string>& entries) {
  auto policy = std::make_shared<MatrixSenderPolicy>();
  for (const auto& entry : entries) {
    const std::string server = matrixServerName(entry);
    const bool wholeServer = entry.rfind("*:", 0) == 0;
    // Asks for a name between "@" and the colon: "@:example.org" is refused, and so is
    // "ann:example.org".
    const bool user = entry.size() > 1 && entry[0] == '@' && entry[1] != ':';
    if (server.empty() || (!wholeServer && !user)) {
      return Error::usage("invalid --allow-matrix-sender " + quote(entry) + ": expected @user:server or *:server");
    }
    (wholeServer ? policy->servers_ : policy->users_).push_back(wholeServer ? server : entry);
  }
  return policy;
}

// Matters only to a policy without entries. An id without a server part sets the name to empty,
// after which such a policy accepts nobody.
void MatrixSenderPolicy::learnOwnID(const std::string& mxid) {
  std::lock_guard<std::mutex> lock(mu_);
  ownServer_ = matrixServerName(mxid);
}

// Comparisons are exact, letter case included. Once there is any entry, the bot's own homeserver
// has no special standing and must be listed like others.
bool MatrixSenderPolicy::allows(const std::string& sender) const {
  const std::string server = matrixServerName(sender);
  if (server.empty()) return false;
  // The two lists are read without the lock because only make fills them, before the policy is
  // handed out; ownServer_ can change later and needs it.
  if (users_.empty() && servers_.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    return !ownServer_.empty() && server == ownServer_;
  }
  for (const auto& u : users_) {
    if (u == sender) return true;
  }
  for (const auto& s : servers_) {
    if (s == server) return true;
  }
  return false;
}

std::string MatrixSenderPolicy::describe() const {
  if (users_.empty() && servers_.empty()) return "senders on the bot account's own homeserver";
  std::vector<std::string> all = users_;
  for (const auto& s : servers_) all.push_back("*:" + s);
  return fmt::format("{}", fmt::join(all, ", "));
}

// Passes an empty event id. handledLocked and claimLocked skip such an id, so a message delivered
// twice has no key to be recognised by.
MatrixMessageHandler matrixCallback(std::shared_ptr<Dispatcher> dispatcher,
                                    std::shared_ptr<const MatrixSenderPolicy> policy) {
  auto handler = matrixRequestCallback(std::move(dispatcher), std::move(policy));
  return [handler](const std::string& roomID, const std::string& sender, const std::string& body) {
    handler(roomID, sender, body, "");
  };
}

// The handler shares ownership of the dispatcher and the policy, so both live at least as long as
// it does.
MatrixRequestHandler matrixRequestCallback(std::shared_ptr<Dispatcher> dispatcher,
                                           std::shared_ptr<const MatrixSenderPolicy> policy) {
  return [dispatcher = std::move(dispatcher), policy = std::move(policy)](
             const std::string& roomID, const std::string& sender, const std::string& body,
             const std::string& eventID) {
    WakeupEvent evt = matrixRequestEvent(roomID, sender, body);
    // Checked before the policy, so ordinary chat from senders who are not allowed is not logged.
    if (evt.event.empty()) return;
    if (!policy->allows(sender)) {
      logf("dispatcher: ignoring !claude from {} in {}: sender not allowed (accepted: {})", sender, roomID,
           policy->describe());
      return;
    }
    dispatcher->handleMatrixMessage(evt, eventID);
  };
}

}  // namespace tovan::dispatcher
