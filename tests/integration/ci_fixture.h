// Set-up of the `ci` command tests: the HTTPS stand-in Forgejo of
// forgejo_fixture.h answering the Actions run and task lists as Forgejo does
// (paging by "page" and "limit", filtering by "run_number", and ignoring
// every other query parameter, "ref" included), and a stand-in `kubectl`
// first on PATH that records its arguments and serves the files of a
// directory in place of the Forgejo pod's storage.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "core/json.h"
#include "core/process.h"
#include "forgejo_fixture.h"

namespace tovan::testing {

// The query of a recorded request as name -> value (no percent-decoding).
inline std::map<std::string, std::string> queryValues(const std::string& query) {
  std::map<std::string, std::string> values;
  std::stringstream in(query);
  std::string pair;
  while (std::getline(in, pair, '&')) {
    auto eq = pair.find('=');
    values[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
  }
  return values;
}

// Forgejo's integer query parameters: a missing or unreadable one is the default.
inline int64_t queryInt(const std::map<std::string, std::string>& values, const std::string& name, int64_t fallback) {
  auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return fallback;
  char* end = nullptr;
  long long v = std::strtoll(it->second.c_str(), &end, 10);
  return *end == '\0' ? v : fallback;
}

// One page of `entries` as Forgejo cuts it: page below 1 is page 1; a missing
// or non-positive limit is the default page size 30, one above 50 is 50.
inline Json pageOf(const std::vector<Json>& entries, const std::map<std::string, std::string>& query) {
  int64_t page = std::max<int64_t>(1, queryInt(query, "page", 1));
  int64_t limit = queryInt(query, "limit", 0);
  if (limit <= 0) limit = 30;
  if (limit > 50) limit = 50;
  Json list = Json::array();
  for (int64_t i = (page - 1) * limit; i < page * limit && i < static_cast<int64_t>(entries.size()); ++i) {
    list.push_back(entries[static_cast<size_t>(i)]);
  }
  return Json{{"workflow_runs", list}, {"total_count", entries.size()}};
}

class CICommandTest : public ForgejoCommandTest {
 protected:
  static constexpr const char* kRunsPath = "/api/v1/repos/ozrick/tovan/actions/runs";
  static constexpr const char* kTasksPath = "/api/v1/repos/ozrick/tovan/actions/tasks";

  CICommandTest() {
    bin = home.file("bin");
    pod = home.file("pod");
    kubectlLog = home.file("kubectl-args");
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(pod);
    // Each call appends its arguments, one per line, and a line "--end--".
    // A path under the pod directory is served with cat (exec, so a reader
    // that goes away ends it with SIGPIPE); a missing one fails as a real
    // kubectl exec does, with cat's message and kubectl's on stderr.
    writeScript(bin + "/kubectl", R"(#!/bin/sh
for a in "$@"; do printf '%s\n' "$a" >> ")" + kubectlLog + R"("; done
echo "--end--" >> ")" + kubectlLog + R"("
for last in "$@"; do :; done
if [ -f ")" + pod + R"($last" ]; then exec cat ")" + pod + R"($last"; fi
echo "cat: $last: No such file or directory" >&2
echo "command terminated with exit code 1" >&2
exit 1
)");
    env["PATH"] = bin + ":" + std::string(std::getenv("PATH"));
    env["KUBECONFIG"] = "/dev/null";
  }

  static void writeScript(const std::string& path, const std::string& text) {
    writeFile(path, text);
    ::chmod(path.c_str(), 0755);
  }

  // Puts the Zstandard form of `text`, made by the real zstd, at `path` in the pod.
  void putLog(const std::string& path, const std::string& text) {
    ProcessResult z = runProcess({"zstd", "-q", "-c", "-"}, {.input = text});
    ASSERT_FALSE(z.error) << z.err;
    putRaw(path, z.out);
  }
  void putRaw(const std::string& path, const std::string& bytes) { writeFile(pod + path, bytes); }
  static std::string compress(const std::string& text) {
    return runProcess({"zstd", "-q", "-c", "-"}, {.input = text}).out;
  }

  // The argument lists of every kubectl call so far.
  std::vector<std::vector<std::string>> kubectlCalls() const {
    std::vector<std::vector<std::string>> calls(1);
    std::ifstream in(kubectlLog);
    std::string line;
    while (std::getline(in, line)) {
      if (line == "--end--") {
        calls.emplace_back();
      } else {
        calls.back().push_back(line);
      }
    }
    calls.pop_back();
    return calls;
  }

  static std::vector<std::string> kubectlArgs(const std::string& path) {
    return {"exec", "-n", "dev", "deployment/forgejo", "-c", "forgejo", "--", "cat", path};
  }

  // Serves `runs` (newest first) on the run list: "run_number" filters,
  // "page" and "limit" cut, anything else ("ref") is ignored.
  void serveRuns(std::vector<Json> runs) {
    forge.on("GET", kRunsPath, [runs](const RecordedRequest& req) {
      auto query = queryValues(req.query);
      std::vector<Json> selected;
      int64_t number = queryInt(query, "run_number", 0);
      for (const auto& run : runs) {
        if (number == 0 || run.value("index_in_repo", int64_t{0}) == number) selected.push_back(run);
      }
      return StandInResponse{200, {{"Content-Type", "application/json"}}, toJson(pageOf(selected, query))};
    });
  }

  // Serves `tasks` (newest first) on the task list, paged.
  void serveTasks(std::vector<Json> tasks) {
    forge.on("GET", kTasksPath, [tasks](const RecordedRequest& req) {
      return StandInResponse{200, {{"Content-Type", "application/json"}}, toJson(pageOf(tasks, queryValues(req.query)))};
    });
  }

  std::string bin;
  std::string pod;
  std::string kubectlLog;
};

}  // namespace tovan::testing
