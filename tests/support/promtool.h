// Prometheus' own checker of the text exposition format: `promtool check
// metrics` reads the text on standard input and reports format errors and
// departures from the naming rules (a counter without "_total", a missing
// unit) on standard error.
#pragma once

#include <string>

namespace tovan::testing {

struct PromtoolVerdict {
  bool ran = false;   // false when promtool could not be started
  int exitCode = -1;  // 0: clean
  std::string output;
};

PromtoolVerdict promtoolCheckMetrics(const std::string& text);

// A counter or gauge sample's value: the text after `series ` on its line
// ("tovan_x_total{a=\"b\"}"), or -1 when no line has it.
double sampleValue(const std::string& text, const std::string& series);

}  // namespace tovan::testing
