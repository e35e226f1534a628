// Running promtool on a rendering, and reading one sample back.
#include "support/promtool.h"

#include <sstream>
#include <stdexcept>

#include "support/run_binary.h"

namespace tovan::testing {

// Feeds a metrics text to promtool on standard input and turns the outcome into a verdict, or
// looks up one sample in such a text. An exception and exit code 127 both leave `ran` false.
PromtoolVerdict promtoolCheckMetrics(const std::string& text) {
  PromtoolVerdict verdict;
  try {
    RunOptions options;
    options.stdinText = text;
    BackgroundProcess process({"promtool", "check", "metrics"}, options);
    RunResult r = process.wait(std::chrono::seconds(60));
    verdict.ran = r.exitCode != 127;
    verdict.exitCode = r.exitCode;
    verdict.output = r.out + r.err;
  } catch (const std::runtime_error& e) {
    verdict.output = e.what();
  }
  return verdict;
}

double sampleValue(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The space must follow the series directly: on the line `tovan_x_total 5`, the series
    // `tovan_x_total` gives 5 while `tovan_x` does not match.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return -1;
}

}  // namespace tovan::testing
