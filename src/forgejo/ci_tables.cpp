// Tables of the `ci` commands (see ci_tables.h).
#include "forgejo/ci_tables.h"

#include <cstdint>

#include <fmt/format.h>

#include "forgejo/text.h"

namespace tovan::forgejo {

namespace {

// Lays out the text tables of the `ci` commands and computes the duration column. Each formatter
// builds a heading, a rule of hyphens and one line per entry in the order given, and returns the
// string without printing it. Short columns go through padRight; the last column is left unpadded.
constexpr const char* kEllipsis = "\u2026";

// maxBytes must be at least 1, since 0 - 1 would wrap around and keep the whole text. The ellipsis
// counts as one, so a cut ASCII text fills maxBytes columns although its byte length is larger.
std::string shorten(const std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  return text.substr(0, maxBytes - 1) + kEllipsis;
}

}  // namespace

std::string runDuration(const WorkflowRun& run) {
  if (run.created.isZero() || run.updated.isZero() || run.created == run.updated) return "-";
  // The nanosecond part may be negative and corrects the seconds: from 10.9 s to 12.1 s gives 2 s
  // - 0.8 s = 1.2 s.
  int64_t nanos = (run.updated.unixSeconds() - run.created.unixSeconds()) * 1'000'000'000 +
                  (static_cast<int64_t>(run.updated.nanos()) - run.created.nanos());
  // Integer division truncates toward zero, so half a second is added to the magnitude and the
  // sign restored afterwards. A gap of 65.6 s becomes 66.1 s, then 66, printed as "1m06s".
  int64_t seconds = nanos >= 0 ? (nanos + 500'000'000) / 1'000'000'000 : -((-nanos + 500'000'000) / 1'000'000'000);
  if (seconds < 0) return "-";
  int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h >= 1) return fmt::format("{}h{:02}m{:02}s", h, m, s);
  if (m >= 1) return fmt::format("{}m{:02}s", m, s);
  return fmt::format("{}s", s);
}

std::string formatRuns(const std::vector<WorkflowRun>& runs) {
  std::string out = padRight("INDEX", 6) + " " + padRight("STATUS", 12) + " " + padRight("DURATION", 9) + " " +
                    padRight("REF", 14) + " " + padRight("EVENT", 10) + " TITLE\n" + std::string(100, '-') + "\n";
  for (const auto& run : runs) {
    out += padRight(std::to_string(run.indexInRepo), 6) + " " + padRight(run.status, 12) + " " +
           padRight(runDuration(run), 9) + " " + padRight(shorten(run.prettyRef, 14), 14) + " " +
           padRight(run.event, 10) + " " + shorten(run.title, 40) + "\n";
  }
  return out;
}

std::string formatTaskList(const std::vector<CITask>& tasks) {
  std::string out = padRight("TASK_ID", 8) + " " + padRight("STATUS", 12) + " NAME\n" + std::string(60, '-') + "\n";
  for (const auto& task : tasks) {
    out += padRight(std::to_string(task.id), 8) + " " + padRight(task.status, 12) + " " + task.name + "\n";
  }
  return out;
}

std::string formatWorkflows(const std::vector<WorkflowFile>& files) {
  std::string out = padRight("FILE", 40) + " PATH\n" + std::string(80, '-') + "\n";
  for (const auto& file : files) out += padRight(file.name, 40) + " " + file.path + "\n";
  return out;
}

}  // namespace tovan::forgejo
