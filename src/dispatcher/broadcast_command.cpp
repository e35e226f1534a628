// The broadcast client: one POST to 127.0.0.1, bounded by kBroadcastTimeout.
#include "dispatcher/broadcast_command.h"

#include <fmt/format.h>

#include "core/http_client.h"
#include "core/json.h"
#include "core/quote.h"
#include "core/tunable.h"
#include "dispatcher/trim_space.h"

namespace tovan::dispatcher {

Error checkBroadcastInput(const BroadcastOptions& options, const std::vector<std::string>& args) {
  // The words of an unquoted message would otherwise be dropped silently and
  // every slot sent an empty broadcast.
  if (!args.empty()) {
    std::string words;
    // Joins the stray words with single spaces, so that the error can show the corrected command:
    // the arguments stop and now become one quoted "stop now" after --message.
    for (const auto& a : args) words += (words.empty() ? "" : " ") + a;
    return Error::usage("broadcast takes its text from --message, not from arguments: tovan dispatcher broadcast "
                        "--message " + quote(words));
  }
  // Trimmed only for the test, so a message of nothing but spaces is refused while an accepted one
  // is sent with its spacing intact.
  if (trimSpace(options.message).empty()) {
    return Error::usage("--message is required: a broadcast without text reaches every slot with nothing to say");
  }
  return {};
}

Error runBroadcast(const BroadcastOptions& options, std::ostream& out) {
  Json payload = Json::object();
  payload["event"] = options.event;
  payload["message"] = options.message;
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/broadcast", options.dispatcherPort);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = toJson(payload);
  HttpClient client(tunableDuration("broadcast_timeout", kBroadcastTimeout));
  auto response = client.send(request);
  if (!response) return Error::wrap("posting to dispatcher", response.error());
  // The dispatcher did answer but refused, for instance 400 with "invalid JSON"; its text is
  // passed on as the reason.
  if (response->status >= 300) {
    return Error::make(
        fmt::format("dispatcher returned HTTP {}: {}", response->status, trimSpace(response->body)));
  }
  // Prints the dispatcher's sent and failed counts as they came. Success here means that the
  // dispatcher answered, not that every slot got the message: failed slots show only in that
  // printed line.
  out << trimSpace(response->body) << "\n";
  out.flush();
  return {};
}

}  // namespace tovan::dispatcher
