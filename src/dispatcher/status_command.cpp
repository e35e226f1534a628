// The status client: two GETs, each bounded by a time-out, nothing changed.
#include "dispatcher/status_command.h"

#include <chrono>

#include <fmt/format.h>

#include "core/http_client.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "dispatcher/catch_up_status.h"
#include "dispatcher/fleet_status.h"

namespace tovan::dispatcher {

namespace {

// A dispatcher answers from memory; a wait this long means it is stuck.
constexpr std::chrono::seconds kStatusTimeout{10};

// Asks for one path and hands back the raw body; parsing is left to the caller. The two failures
// stay apart: no response is wrapped as "reaching the dispatcher", while an answer other than 200
// is quoted with its status and trimmed body. The base must not end in a slash, since the path
// brings its own.
Result<std::string> fetch(const HttpClient& client, const std::string& base, std::string_view path) {
  HttpRequest request;
  request.url = base + std::string(path);
  auto response = client.send(request);
  if (!response) return Error::wrap("reaching the dispatcher", response.error());
  if (response->status != 200) {
    return Error::make(fmt::format("dispatcher returned HTTP {} for {}: {}", response->status, path,
                                   trimSpace(response->body)));
  }
  return std::move(response->body);
}

// What the dispatcher lists on /health; not available from one without it (404).
Result<FleetHealth> fetchHealth(const HttpClient& client, const std::string& base) {
  HttpRequest request;
  request.url = base + "/health";
  auto response = client.send(request);
  if (!response) return Error::wrap("reaching the dispatcher", response.error());
  // A 404 becomes an empty FleetHealth instead of an error, so the caller goes on as with a real
  // listing. Other statuses than 200 still fail the command.
  if (response->status == 404) return FleetHealth{};
  if (response->status != 200) {
    return Error::make(fmt::format("dispatcher returned HTTP {} for /health: {}", response->status,
                                   trimSpace(response->body)));
  }
  auto health = readHealthListing(response->body);
  if (!health) return Error::wrap(fmt::format("reading the health listing of {}/health", base), health.error());
  return health;
}

}  // namespace

// Fetches and parses everything before the first write to out, so a failure at any step returns
// its error with nothing half printed.
Error runStatus(const StatusOptions& options, std::ostream& out, std::size_t columns) {
  std::string base = options.dispatcherURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpClient client(kStatusTimeout);

  auto slotsBody = fetch(client, base, "/slots");
  if (!slotsBody) return slotsBody.error();
  auto slots = readSlotListing(*slotsBody);
  if (!slots) return Error::wrap(fmt::format("reading the slot listing of {}/slots", base), slots.error());
  auto queueBody = fetch(client, base, "/queue");
  if (!queueBody) return queueBody.error();
  auto queue = readQueueListing(*queueBody);
  if (!queue) return Error::wrap(fmt::format("reading the queue listing of {}/queue", base), queue.error());

  // The catch-up position is read from the same /slots body as the slots, so both describe one
  // moment and no further request is needed. The body must stay intact until here.
  auto catchUp = readCatchUpStatus(*slotsBody);
  if (!catchUp) return Error::wrap(fmt::format("reading the catch-up position of {}/slots", base), catchUp.error());

  FleetStatus fleet{std::move(*slots), std::move(*queue), {}};
  // A dispatcher without /health (an older one) shows the slots without it.
  if (auto health = fetchHealth(client, base)) {
    fleet.health = std::move(*health);
  } else {
    return health.error();
  }
  // Taken once, after the last request, so the table and the catch-up line reckon from the same
  // instant. The JSON form uses neither this time nor the width.
  const Time now = Time::now();
  out << (options.json ? withCatchUpJson(formatFleetJson(fleet), *catchUp)
                       : formatFleetTable(fleet, now, columns) + formatCatchUpLine(*catchUp, now));
  out.flush();
  return {};
}

}  // namespace tovan::dispatcher
