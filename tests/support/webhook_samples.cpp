// Reading the webhook samples beside the tests.
#include "support/webhook_samples.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/json.h"

namespace tovan::testing {

namespace {

std::filesystem::path samplesDir() { return TOVAN_WEBHOOK_SAMPLES; }

std::string readAll(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as stored, line endings included; a signature over the body holds
  // only for those exact bytes.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// A fixed list rather than a directory scan: a new sample has to be added here, and headers.json,
// which sits in the same directory, is not a body.
std::vector<std::string> webhookSampleNames() {
  return {"issue_comment_created_issue.json", "issue_comment_created_pull.json", "pull_request_closed.json",
          "pull_request_merged.json", "action_run_failure.json", "action_run_success.json", "ping.json"};
}

std::string webhookSample(const std::string& name) { return readAll(samplesDir() / name); }

std::vector<HttpHeader> webhookSampleHeaders(const std::string& name) {
  auto doc = parseJson(readAll(samplesDir() / "headers.json"));
  if (!doc) throw std::runtime_error("headers.json: " + doc.error().message());
  std::vector<HttpHeader> out;
  for (const auto& [key, value] : (*doc)["deliveries"][name].items()) {
    // The comparison is exact, case included, so a header stored as "host" would be passed on.
    if (key == "Host" || key == "Content-Length" || key == "User-Agent" || key == "Accept-Encoding") continue;
    // Each remaining value is read as a JSON string.
    out.push_back({key, value.get<std::string>()});
  }
  return out;
}

}  // namespace tovan::testing
