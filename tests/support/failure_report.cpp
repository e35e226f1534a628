// The two shapes of a failed command's report on standard error.
#include "support/failure_report.h"

#include <gtest/gtest.h>

namespace tovan::testing {

namespace {

// Checks a failed command's standard error as a whole, so that stray or repeated output fails a
// test too. The plain shape is compared for equality; the usage shape is matched by its beginning
// and its end, leaving the usage text between them open. reportedMessage() goes the other way and
// extracts the message from either shape.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool isUsageReport(const std::string& err, const std::string& message, const std::string& before) {
  const std::string head = before + "Error: " + message + "\n";
  // The search starts right after the head and must succeed at that very position, so nothing may
  // stand between the error line and "Usage:".
  return err.rfind(head, 0) == 0 && err.find("Usage:", head.size()) == head.size() &&
         endsWith(err, "\n\n" + message + "\n");
}

}  // namespace

void expectFailureReport(const RunResult& r, const std::string& message, const std::string& before) {
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const bool plain = r.err == before + "Error: " + message + "\n";
  EXPECT_TRUE(plain || isUsageReport(r.err, message, before)) << "expected the report of \"" << message << "\":\n"
                                                               << r.err;
}

void expectUsageError(const RunResult& r, const std::string& message) {
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_TRUE(isUsageReport(r.err, message, "")) << "expected \"" << message << "\" with the usage:\n" << r.err;
}

void expectPlainError(const RunResult& r, const std::string& message, const std::string& before) {
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.err, before + "Error: " + message + "\n");
}

std::string reportedMessage(const RunResult& r) {
  std::string err = r.err;
  if (!err.empty() && err.back() == '\n') err.pop_back();
  // With no newline left, the whole text is the last line: "Error: m" loses its 7-character prefix
  // and gives "m". Empty output gives an empty message.
  std::string last = err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1);
  if (last.rfind("Error: ", 0) == 0) last = last.substr(7);
  return last;
}

}  // namespace tovan::testing
