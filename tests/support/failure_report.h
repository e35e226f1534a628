// What a failed command prints on standard error, in its two shapes: a usage
// error ("Error: <message>", the command's usage, the message again) and any
// other error ("Error: <message>" alone, once).
#pragma once

#include <string>

#include "support/run_binary.h"

namespace tovan::testing {

// Whether stderr, after `before` (a child's own diagnostics), is one of the
// two reports of `message`; exit status 1. Adds a test failure otherwise.
void expectFailureReport(const RunResult& r, const std::string& message, const std::string& before = "");

// The same, insisting on the shape: with the usage or without it.
void expectUsageError(const RunResult& r, const std::string& message);
void expectPlainError(const RunResult& r, const std::string& message, const std::string& before = "");

// The message of the report (the last stderr line, without "Error: ").
std::string reportedMessage(const RunResult& r);

}  // namespace tovan::testing
