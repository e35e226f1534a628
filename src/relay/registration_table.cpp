// The registration table, its matching and its file.
#include "relay/registration_table.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "core/file.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace tovan::relay {

namespace {

// Keeps the registrations in one in-memory vector, regs_, and answers which URLs an event goes to.
// Every access to the vector takes mu_; add, depart and expire change it and then write the whole
// table to the file through saveLocked, which relies on its caller holding that lock. load fills
// the vector from the file through decodeRegistrations and may set distrust_, which stops later
// writes, so it belongs before the first change. Expired entries stay in the vector until expire
// removes them, but targets and list already pass over them. Two registrations are the same when
// all four fields are equal, compared exactly.
bool same(const AgentRegistration& a, const AgentRegistration& b) {
  return a.repo == b.repo && a.issue == b.issue && a.branch == b.branch && a.url == b.url;
}

// substr clamps to the length of the text, so a text shorter than the prefix compares unequal
// instead of throwing. The comparison is case-sensitive.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool watches(const AgentRegistration& reg, const EventScope& scope) {
  // Forgejo's owner and repository names ignore case.
  if (lowerASCII(reg.repo) != lowerASCII(scope.repo)) return false;
  // With neither an issue nor a branch the registration is a wildcard for its repository.
  if (reg.issue == 0 && reg.branch.empty()) return true;
  // Zero and the empty string mean "not set" on both sides, so each is excluded before comparing.
  // A registration of issue 0 and branch "ci" would otherwise match every event that has no issue.
  // One with issue 7 and branch "ci" takes an event of issue 7 without a branch, and equally one
  // of branch "ci" with issue 0.
  if (reg.issue != 0 && reg.issue == scope.issue) return true;
  return !reg.branch.empty() && reg.branch == scope.branch;
}

// Used for posted bodies and, through decodeRegistrations, for saved entries, so a rule tightened
// here also applies to files already written. One entry that then fails makes the whole file
// unreadable to load.
Result<AgentRegistration> parseRegistration(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return Error::make("invalid registration: the body is not JSON");
  if (!doc->is_object()) return Error::make("invalid registration: the body is not a JSON object");
  AgentRegistration reg;
  // readField yields an error when it fails, so the chain stops at the first bad field and one
  // message covers all four.
  if (readField(*doc, "repo", reg.repo) || readField(*doc, "issue", reg.issue) ||
      readField(*doc, "branch", reg.branch) || readField(*doc, "url", reg.url)) {
    return Error::make("invalid registration: repo, branch and url must be strings and issue a number");
  }
  if (reg.repo.empty() || reg.repo.find('/') == std::string::npos) {
    return Error::make("invalid registration: repo must be owner/name");
  }
  if (reg.issue < 0) return Error::make("invalid registration: issue must not be negative");
  if (!startsWith(reg.url, "http://") && !startsWith(reg.url, "https://")) {
    return Error::make("invalid registration: url must be an http:// or https:// URL");
  }
  return reg;
}

// Issue and branch are left out when unset. The expiry is not written: load derives it again from
// the two times, and the listing endpoint adds it itself.
OrderedJson registrationJson(const Registration& r) {
  OrderedJson entry = OrderedJson::object();
  entry["repo"] = r.reg.repo;
  if (r.reg.issue != 0) entry["issue"] = r.reg.issue;
  if (!r.reg.branch.empty()) entry["branch"] = r.reg.branch;
  entry["url"] = r.reg.url;
  entry["renewed_at"] = Time::fromUnix(r.renewedAt, 0, 0).rfc3339();
  if (r.departed()) entry["departed_at"] = Time::fromUnix(r.departedAt, 0, 0).rfc3339();
  return entry;
}

std::string encodeRegistrations(const std::vector<Registration>& regs) {
  OrderedJson list = OrderedJson::array();
  for (const auto& r : regs) list.push_back(registrationJson(r));
  OrderedJson doc = OrderedJson::object();
  doc["registrations"] = std::move(list);
  return toJson(doc, JsonStyle::Indented);
}

// All or nothing: the first bad entry or time fails the whole text, so a caller never gets part of
// a table. Expiry times are left at 0 for load to fill in.
Result<std::vector<Registration>> decodeRegistrations(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc) return doc.error();
  if (auto err = requireObject(*doc, "relay registrations", false)) return err;
  std::vector<Registration> out;
  auto list = doc->find("registrations");
  // An absent or null list is an empty table, not an error.
  if (list == doc->end() || list->is_null()) return out;
  if (!list->is_array()) return Error::make("registrations: not a list");
  for (const auto& entry : *list) {
    if (auto err = requireObject(entry, "registration", false)) return err;
    Registration r;
    std::string renewed, departed;
    if (auto err = readField(entry, "repo", r.reg.repo)) return err;
    if (auto err = readField(entry, "issue", r.reg.issue)) return err;
    if (auto err = readField(entry, "branch", r.reg.branch)) return err;
    if (auto err = readField(entry, "url", r.reg.url)) return err;
    if (auto err = readField(entry, "renewed_at", renewed)) return err;
    if (auto err = readField(entry, "departed_at", departed)) return err;
    auto at = Time::parseRFC3339(renewed);
    if (!at) return at.error();
    r.renewedAt = at->unixSeconds();
    // Without a departure time departedAt keeps its 0, which is what marks the registration as
    // live.
    if (!departed.empty()) {
      auto left = Time::parseRFC3339(departed);
      if (!left) return left.error();
      r.departedAt = left->unixSeconds();
    }
    // A planted entry passes the same checks as a posted one.
    if (auto ok = parseRegistration(r.reg.toJson()); !ok) return ok.error();
    out.push_back(std::move(r));
  }
  return out;
}

// A grace of zero or less falls back to the lifetime, so grace_ follows whatever lifetime was
// given.
RegistrationTable::RegistrationTable(std::string path, std::chrono::seconds lifetime,
                                     std::chrono::seconds departureGrace)
    : path_(std::move(path)),
      lifetime_(lifetime.count()),
      grace_(departureGrace.count() > 0 ? departureGrace.count() : lifetime.count()) {}

std::vector<std::string> RegistrationTable::load(int64_t now) {
  std::vector<std::string> lines;
  if (path_.empty()) return lines;
  // The default path lies in a directory every local account can write, so
  // only a file that no one else can have written or redirected is restored.
  auto bytes = readOwnFile(path_);
  std::lock_guard lock(mu_);
  if (!bytes) {
    // No file yet is the ordinary first start: distrust_ stays empty, so the first save can create
    // it.
    if (bytes.error().is(std::errc::no_such_file_or_directory)) return lines;
    if (isUntrustedFile(bytes.error())) {
      distrust_ = bytes.error().message();
      lines.push_back(fmt::format("refusing the registrations file: {}; nothing restored, and it will not be "
                                  "replaced until it is removed and the relay restarted",
                                  distrust_));
      return lines;
    }
    lines.push_back("reading the registrations file failed: " + bytes.error().message());
    // A file that exists but could not be read may still hold registrations, so saving is turned
    // off for the life of this table rather than overwriting it.
    distrust_ = bytes.error().message();
    return lines;
  }
  auto saved = decodeRegistrations(*bytes);
  if (!saved) {
    // Keep the operator's evidence: the next save replaces the file.
    const std::string aside = fmt::format("{}.unreadable-{}", path_, now);
    if (std::rename(path_.c_str(), aside.c_str()) == 0) {
      lines.push_back(fmt::format("the registrations file does not parse ({}); kept it as {}",
                                  saved.error().message(), aside));
    } else {
      distrust_ = "it does not parse and could not be kept aside";
      lines.push_back(fmt::format("the registrations file does not parse ({}) and could not be kept aside; "
                                  "it will not be replaced",
                                  saved.error().message()));
    }
    return lines;
  }
  size_t departed = 0;
  for (auto& r : *saved) {
    // Expiry is worked out with the present lifetime and grace, so changed settings apply to
    // restored entries too. With a lifetime of 600, one renewed at 1000 expires at 1600 and is
    // skipped from 1600 on. A departed one is kept even past its time, so that expire can report
    // it.
    r.expiresAt = r.departed() ? r.departedAt + grace_ : r.renewedAt + lifetime_;
    if (r.expiresAt <= now && !r.departed()) continue;
    if (regs_.size() >= kMaxRegistrations) break;
    // If the file repeats a registration the first entry wins, which keeps the rule that the four
    // fields are unique in regs_.
    if (std::none_of(regs_.begin(), regs_.end(), [&](const Registration& known) { return same(known.reg, r.reg); })) {
      if (r.departed()) ++departed;
      regs_.push_back(std::move(r));
    }
  }
  if (departed == 0) {
    lines.push_back(fmt::format("restored {} registrations from {}", regs_.size(), path_));
  } else {
    lines.push_back(fmt::format("restored {} registrations from {}, {} of them departed (their events wait for "
                                "them to register again)",
                                regs_.size(), path_, departed));
  }
  return lines;
}

AddOutcome RegistrationTable::add(const AgentRegistration& reg, int64_t now) {
  std::lock_guard lock(mu_);
  // The search ignores expiry, so an entry past its time but not yet swept is renewed in place
  // rather than added again.
  const auto known = std::find_if(regs_.begin(), regs_.end(), [&](const Registration& r) { return same(r.reg, reg); });
  // The receiver is back: its departures are taken up by this registration.
  const auto replaced = [&](const Registration& r) { return r.departed() && r.reg.url == reg.url && !same(r.reg, reg); };
  const bool renewal = known != regs_.end();
  // Worked out before anything changes: the steps below clear departedAt and erase the departed
  // entries this looks at.
  const bool returned = (renewal && known->departed()) || std::any_of(regs_.begin(), regs_.end(), replaced);
  if (!renewal) {
    const auto count = [&](const auto& which) {
      return static_cast<size_t>(std::count_if(regs_.begin(), regs_.end(), which));
    };
    const auto expired = [&](const Registration& r) { return r.expiresAt <= now && !replaced(r); };
    // Departed entries of the same URL do not count against the bound, as this registration
    // replaces them. With 2000 entries of which one is replaced, 1999 stay and the new one fits.
    // With 2000 staying and 3 expired, the 3 are erased and the table ends at 1998.
    const size_t staying = regs_.size() - count(replaced);
    // When full, room is made by the expired ones (otherwise the sweep
    // expires them, with its log lines); nothing changes when there is none.
    if (staying >= kMaxRegistrations) {
      if (staying - count(expired) >= kMaxRegistrations) return AddOutcome::Full;
      std::erase_if(regs_, expired);
    }
    std::erase_if(regs_, replaced);
    regs_.push_back(Registration{reg, now, now + lifetime_});
  } else {
    // The entry is updated before the erase below, which may move elements and leave `known`
    // pointing at another one or past the end.
    known->renewedAt = now;
    known->expiresAt = now + lifetime_;
    known->departedAt = 0;
    std::erase_if(regs_, replaced);
  }
  saveLocked();
  if (returned) return AddOutcome::Returned;
  return renewal ? AddOutcome::Renewed : AddOutcome::Added;
}

DepartOutcome RegistrationTable::depart(const AgentRegistration& reg, int64_t now) {
  std::lock_guard lock(mu_);
  // Only a live entry can depart. Deregistering twice gives NotRegistered the second time, so a
  // repeat does not prolong the grace.
  const auto it = std::find_if(regs_.begin(), regs_.end(),
                               [&](const Registration& r) { return same(r.reg, reg) && !r.departed(); });
  if (it == regs_.end()) return DepartOutcome::NotRegistered;
  // Comparing addresses leaves out the entry itself. Another registration of the URL counts only
  // if it is neither departed nor expired, since otherwise nothing would show that the receiver is
  // still up.
  const bool urlStaysLive = std::any_of(regs_.begin(), regs_.end(), [&](const Registration& r) {
    return &r != &*it && r.reg.url == reg.url && !r.departed() && r.expiresAt > now;
  });
  DepartOutcome outcome = DepartOutcome::Removed;
  if (urlStaysLive) {
    regs_.erase(it);
  } else {
    // The grace replaces what was left of the lifetime: departing at 1000 with a grace of 600 sets
    // the expiry to 1600, whenever the last renewal was.
    it->departedAt = now;
    it->expiresAt = now + grace_;
    outcome = DepartOutcome::Departed;
  }
  saveLocked();
  return outcome;
}

std::vector<std::string> RegistrationTable::targets(const EventScope& scope, int64_t now) const {
  std::vector<std::string> urls;
  std::lock_guard lock(mu_);
  for (const auto& r : regs_) {
    if (r.expiresAt <= now || !watches(r.reg, scope)) continue;
    // The linear search drops repeated URLs while keeping table order, which a sorted set would
    // lose. A renewal leaves its entry in place and so does not change that order.
    if (std::find(urls.begin(), urls.end(), r.reg.url) == urls.end()) urls.push_back(r.reg.url);
  }
  return urls;
}

std::vector<Registration> RegistrationTable::list(int64_t now) const {
  std::vector<Registration> out;
  std::lock_guard lock(mu_);
  for (const auto& r : regs_) {
    if (r.expiresAt > now) out.push_back(r);
  }
  return out;
}

std::vector<Registration> RegistrationTable::expire(int64_t now) {
  std::lock_guard lock(mu_);
  std::vector<Registration> gone;
  // The predicate also collects: each entry is copied out before it is removed. An entry whose
  // expiry equals `now` is gone, the same boundary targets and list use, so no entry is both
  // served and dropped at one instant.
  std::erase_if(regs_, [&](const Registration& r) {
    if (r.expiresAt > now) return false;
    gone.push_back(r);
    return true;
  });
  if (!gone.empty()) saveLocked();
  return gone;
}

void RegistrationTable::saveLocked() {
  // mu_ must be held by the caller; locking it here again would be undefined behaviour, as
  // std::mutex is not recursive.
  if (path_.empty() || !distrust_.empty()) return;
  AtomicWriteStep step{};
  // A failed write is only logged: the change stands in memory, and since each save writes the
  // whole table, the next successful one makes up for it.
  if (auto err = writeFileAtomic(path_, encodeRegistrations(regs_), 0600, Durability::Synced, &step)) {
    logf("relay: saving registrations: {} failed: {}", step == AtomicWriteStep::Write ? "write" : "rename",
         err.message());
  }
}

}  // namespace tovan::relay
