// Laying out the doctor's checks (see report.h).
#include "doctor/report.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/json.h"

namespace tovan::doctor {

namespace {

// Collects check results in the order they are reported and renders them as text or JSON. pass,
// fail and notChecked only append to checks_; text and json walk that list and take their totals
// from count, so rendering changes nothing and can be repeated. One status is spelled two ways, as
// a word for scripts and as a sign for people.
const char* statusWord(CheckStatus status) {
  switch (status) {
    case CheckStatus::Passed: return "passed";
    case CheckStatus::Failed: return "failed";
    case CheckStatus::NotChecked: return "not_checked";
  }
  return "passed";
}

const char* mark(CheckStatus status) {
  switch (status) {
    case CheckStatus::Passed: return "\u2713";
    case CheckStatus::Failed: return "\u2717";
    case CheckStatus::NotChecked: return "\u2013";
  }
  return "";
}

}  // namespace

void Report::pass(std::string subject, std::string finding) {
  checks_.push_back({CheckStatus::Passed, std::move(subject), std::move(finding), ""});
}

void Report::fail(std::string subject, std::string finding, std::string fix) {
  checks_.push_back({CheckStatus::Failed, std::move(subject), std::move(finding), std::move(fix)});
}

void Report::notChecked(std::string subject, std::string why) {
  checks_.push_back({CheckStatus::NotChecked, std::move(subject), std::move(why), ""});
}

// Counts afresh on each call, so the totals cannot drift from the list.
std::size_t Report::count(CheckStatus status) const {
  return static_cast<std::size_t>(
      std::count_if(checks_.begin(), checks_.end(), [status](const Check& c) { return c.status == status; }));
}

std::string Report::text() const {
  std::string out;
  for (const auto& c : checks_) {
    out += fmt::format("{} {}: {}", mark(c.status), c.subject, c.finding);
    // A failure with an empty fix ends after its finding, without a dangling dash.
    if (c.status == CheckStatus::Failed && !c.fix.empty()) out += " \u2014 " + c.fix;
    out += "\n";
  }
  out += fmt::format("{} passed, {} failed, {} not checked\n", count(CheckStatus::Passed),
                     count(CheckStatus::Failed), count(CheckStatus::NotChecked));
  return out;
}

std::string Report::json() const {
  OrderedJson list = OrderedJson::array();
  for (const auto& c : checks_) {
    OrderedJson entry = OrderedJson::object();
    entry["status"] = statusWord(c.status);
    entry["subject"] = c.subject;
    entry["finding"] = c.finding;
    // Written for every check, as "" when there is nothing to do, so scripts can read the key
    // without testing for it.
    entry["fix"] = c.fix;
    list.push_back(std::move(entry));
  }
  OrderedJson doc = OrderedJson::object();
  doc["checks"] = std::move(list);
  doc["passed"] = count(CheckStatus::Passed);
  doc["failed"] = count(CheckStatus::Failed);
  doc["not_checked"] = count(CheckStatus::NotChecked);
  return toJson(doc, JsonStyle::Document);
}

}  // namespace tovan::doctor
