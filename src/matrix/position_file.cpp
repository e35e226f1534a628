// Reading and writing a sync loop's position file.
#include "matrix/position_file.h"

#include "core/file.h"
#include "core/json.h"

namespace tovan::matrix {

// Keeps a sync loop's resume position and its recently handled event ids in memory, and mirrors
// them to one JSON file. The constructor loads what it can and otherwise starts empty; after that,
// the record methods change the memory and rewrite the whole file under the same mutex that guards
// the readers.
PositionFile::PositionFile(std::string path, std::string* problem) : path_(std::move(path)) {
  auto text = readOwnFile(path_);
  if (!text) {
    if (!text.error().is(std::errc::no_such_file_or_directory) && problem) *problem = text.error().message();
    return;
  }
  auto doc = parseJson(*text);
  if (!doc || !doc->is_object()) {
    if (problem) *problem = path_ + " is not a position file; starting afresh";
    return;
  }
  if (readField(*doc, "next_batch", nextBatch_) && problem) *problem = path_ + ": \"next_batch\" is not text";
  if (auto it = doc->find("handled_events"); it != doc->end() && it->is_object()) {
    for (const auto& [id, at] : it->items()) {
      // A damaged entry is dropped by itself; the other ids are still loaded.
      if (!at.is_string()) continue;
      if (auto t = Time::parseRFC3339(at.get<std::string>())) handled_.emplace(id, *t);
    }
  }
}

std::string PositionFile::nextBatch() const {
  std::lock_guard lock(mu_);
  return nextBatch_;
}

bool PositionFile::handled(const std::string& eventID) const {
  std::lock_guard lock(mu_);
  return handled_.count(eventID) != 0;
}

Error PositionFile::recordHandled(const std::string& eventID) {
  std::lock_guard lock(mu_);
  const Time now = Time::now().utc();
  const int64_t keepSince = now.unixSeconds() - std::chrono::seconds(kKeepHandled).count();
  // Expired ids go before the new one is added, which bounds the file. With now at 1000000 s,
  // keepSince is 913600: an id from 913599 is erased, one from 913600 stays.
  std::erase_if(handled_, [&](const auto& kv) { return kv.second.unixSeconds() < keepSince; });
  handled_[eventID] = now;
  return saveLocked();
}

Error PositionFile::recordPosition(const std::string& nextBatch) {
  std::lock_guard lock(mu_);
  // An empty or unchanged position costs no disk write.
  if (nextBatch.empty() || nextBatch == nextBatch_) return {};
  nextBatch_ = nextBatch;
  return saveLocked();
}

// The caller must hold mu_; locking it again here would deadlock.
Error PositionFile::saveLocked() const {
  OrderedJson doc = OrderedJson::object();
  doc["handled_events"] = OrderedJson::object();
  for (const auto& [id, at] : handled_) doc["handled_events"][id] = at.rfc3339Nano();
  doc["next_batch"] = nextBatch_;
  return writeFileAtomic(path_, toJson(doc, JsonStyle::Document), 0600, Durability::Synced, nullptr,
                         ModeRule::Exact);
}

}  // namespace tovan::matrix
