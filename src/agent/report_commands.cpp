// Reports of an agent to the dispatcher: its slot is free, or it opened a
// pull request (so that later requests on that pull request come back to it).
#include "agent/report_commands.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "core/console.h"
#include "core/json.h"
#include "core/quote.h"
#include "identity/slot.h"

namespace tovan::agent {

namespace {

// Sends an agent's reports to the dispatcher as small JSON POSTs. Both commands first settle the
// slot name through reportingSlot, then build a body, send it with postJSON and print their
// confirmation only after a status below 300. Failures travel back as Error values, with nothing
// written to the output stream. The registration at the end gives each command its own
// ReportOptions, filled by the flags and read by the run handler.
constexpr const char* kDoneLong = R"(Mark this slot as free in the dispatcher, making it available for the next
assignment. The slot name is detected from the current worktree path.

Call this when the agent has finished its assigned work.

Examples:
  tovan agent done
  tovan agent done --dispatcher-url http://127.0.0.1:18081)";

constexpr const char* kOpenedPRLong = R"(Record the pull-request number that this slot opened, so that follow-up
/claude comments on that pull request are routed back to this slot rather
than to an arbitrary free slot.

Call this immediately after creating the pull request (with the tea CLI or
with "tovan pr create").

Examples:
  tovan agent opened-pr 180
  tovan agent opened-pr 180 --dispatcher-url http://127.0.0.1:18081)";

// An explicit slot name skips the detection, so with --slot the command works from any directory.
// An empty --slot counts as not given.
Result<std::string> reportingSlot(const ReportOptions& o) {
  if (!o.slot.empty()) return o.slot;
  auto info = currentSlotInfo();
  if (!info) return Error::wrap("--slot not set and could not auto-detect from path", info.error());
  return info->name;
}

// A result that holds a value only means that an answer arrived; callers still have to check its
// status.
Result<HttpResponse> postJSON(const HttpClient& client, const std::string& url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  return client.send(request);
}

Error refusal(const HttpResponse& response) {
  return Error::make(fmt::format("HTTP {}: {}", response.status, response.body));
}

// An optional sign and digits at the start; whatever follows is ignored.
std::optional<int64_t> leadingInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Parsed as unsigned because from_chars then takes no minus of its own: with the sign already
  // removed, "+-5" fails instead of giving -5.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // No digits at all, or a number beyond 64 bits, gives nullopt, while "180abc" stops at the "a"
  // and gives 180.
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  // Keeps the cast and the negation below from overflowing. The price is that the lowest int64_t,
  // whose magnitude is INT64_MAX + 1, is refused too.
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  const auto value = static_cast<int64_t>(magnitude);
  return negative ? -value : value;
}

}  // namespace

Error notifyDispatcherDone(const std::string& dispatcherURL, const std::string& slot, const HttpClient& client) {
  OrderedJson body = OrderedJson::object();
  body["slot"] = slot;
  auto response = postJSON(client, dispatcherURL + "/slot/free", toJson(body));
  if (!response) return response.error();
  // An empty Error tests false, which is how runDone sees success. A 3xx answer handed back by the
  // client counts as a refusal.
  if (response->status < 300) return {};
  return refusal(*response);
}

Error runDone(const ReportOptions& o, std::ostream& out) {
  auto slot = reportingSlot(o);
  if (!slot) return slot.error();
  const HttpClient client(kReportTimeout);
  if (auto err = notifyDispatcherDone(o.dispatcherURL, *slot, client)) {
    return Error::wrap("notifying dispatcher", err);
  }
  out << fmt::format("slot {} marked free\n", *slot);
  return {};
}

Error runOpenedPR(const ReportOptions& o, const std::string& prArgument, std::ostream& out) {
  // The slot is settled before the number is checked, so outside a slot worktree and without
  // --slot a bad number is reported as a slot error.
  auto slot = reportingSlot(o);
  if (!slot) return slot.error();
  auto pr = leadingInteger(prArgument);
  // "abc", "0" and "-3" all end here as usage errors, before any request is made.
  if (!pr || *pr < 1) return Error::usage("pr must be a positive integer, got " + quote(prArgument));

  OrderedJson body = OrderedJson::object();
  body["pr"] = *pr;
  body["slot"] = *slot;
  const HttpClient client(kReportTimeout);
  auto response = postJSON(client, o.dispatcherURL + "/slot/opened-pr", toJson(body));
  if (!response) return Error::wrap("notifying dispatcher", response.error());
  // Unlike in runDone, only transport errors get the "notifying dispatcher" prefix; a refusal
  // starts with "HTTP" and the status.
  if (response->status >= 300) return refusal(*response);
  out << fmt::format("slot {} recorded opened PR #{}\n", *slot, *pr);
  return {};
}

void registerReportCommands(cli::Command& agent) {
  auto addFlags = [](cli::Command& cmd, const std::shared_ptr<ReportOptions>& o) {
    cmd.flags().stringVar(o, &ReportOptions::slot, "slot", "", "slot name (default: auto-detected from worktree path)");
    cmd.flags().stringVar(o, &ReportOptions::dispatcherURL, "dispatcher-url", "http://127.0.0.1:18081",
                          "dispatcher base URL");
  };

  auto& done = agent.add({.use = "done",
                          .shortHelp = "Signal the dispatcher that this slot has finished its assigned work",
                          .longHelp = kDoneLong});
  // The handler's copy of the pointer keeps the options alive after this function returns, when
  // the command is parsed and run.
  auto doneOptions = std::make_shared<ReportOptions>();
  addFlags(done, doneOptions);
  done.setRun([doneOptions](cli::Command&, const cli::Args&) { return runDone(*doneOptions, standardOutput()); });

  auto& opened = agent.add({.use = "opened-pr <pr>",
                            .shortHelp = "Tell the dispatcher which PR this slot just opened",
                            .longHelp = kOpenedPRLong,
                            .args = cli::ArgRule::exactly(1)});
  auto openedOptions = std::make_shared<ReportOptions>();
  addFlags(opened, openedOptions);
  // args.at(0) relies on the exactly(1) rule above; loosening that rule needs a check here.
  opened.setRun([openedOptions](cli::Command&, const cli::Args& args) {
    return runOpenedPR(*openedOptions, args.at(0), standardOutput());
  });
}

}  // namespace tovan::agent
