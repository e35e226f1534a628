// The listener's record of written delivery ids and its file.
#include "agent/written_deliveries.h"

#include <fmt/format.h>

#include "core/file.h"

namespace tovan::agent {

namespace {

// Keeps a map from delivery id to write time, backed by an append log when a path was given. load
// has to run before the first call of once, or ids from an earlier run are unknown. A failing log
// is dropped and the map carries on alone. The mutex guards the map and covers the write callback
// too, so that callback must not call back into this object.
constexpr size_t kCompactSlack = 1000;

std::string idLine(int64_t at, const std::string& id) { return fmt::format("{} {}", at, id); }

}  // namespace

WrittenDeliveries::WrittenDeliveries(std::string path, std::function<int64_t()> now) : now_(std::move(now)) {
  if (!path.empty()) file_ = std::make_unique<RecordLog>(std::move(path));
}

std::vector<std::string> WrittenDeliveries::load() {
  std::vector<std::string> say;
  if (!file_) return say;
  auto lines = file_->read();
  std::lock_guard lock(mu_);
  if (!lines) {
    say.push_back(fmt::format("warning: not using the delivery record: {}; a delivery tried again after a restart "
                              "may be written twice",
                              lines.error().message()));
    file_.reset();
    return say;
  }
  const int64_t horizon = now_() - std::chrono::seconds(kDeliveryMemory).count();
  for (const auto& line : *lines) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    int64_t at = 0;
    try {
      at = std::stoll(line.substr(0, space));
    } catch (...) {
      continue;
    }
    // Lines without a space or a leading number were skipped above; an entry exactly 24 hours old
    // is already expired.
    if (at > horizon) written_[line.substr(space + 1)] = at;
  }
  compactLocked();
  return say;
}

WrittenDeliveries::Outcome WrittenDeliveries::once(const std::string& id, const std::function<Error()>& write) {
  std::lock_guard lock(mu_);
  if (written_.count(id) != 0) return Outcome{true, {}};
  Outcome outcome;
  outcome.error = write();
  // Returning before the id is recorded lets the next try run the write again.
  if (outcome.error) return outcome;
  const int64_t now = now_();
  written_[id] = now;
  if (file_) {
    // After the line: a listener killed between the two writes the line
    // again at the next try rather than never.
    if (auto err = file_->append(idLine(now, id), Durability::Buffered)) {
      file_.reset();  // memory only from here on; the line was written
    } else if (file_->appended() > kCompactSlack + 2 * std::max(written_.size(), file_->rewritten())) {
      // With 200 ids in the map and 150 lines at the last rewrite, the limit is 1000 + 2 * 200 =
      // 1400, so an appended count of 1401 triggers this.
      compactLocked();
    }
  }
  return outcome;
}

// The caller must hold mu_. Expired ids leave the map first, so the rewritten file holds just the
// survivors.
void WrittenDeliveries::compactLocked() {
  const int64_t horizon = now_() - std::chrono::seconds(kDeliveryMemory).count();
  std::erase_if(written_, [horizon](const auto& entry) { return entry.second <= horizon; });
  if (!file_) return;
  std::vector<std::string> lines;
  lines.reserve(written_.size());
  for (const auto& [id, at] : written_) lines.push_back(idLine(at, id));
  if (file_->rewrite(lines)) file_.reset();
}

}  // namespace tovan::agent
