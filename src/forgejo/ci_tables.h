// The tables of the `ci` commands: runs, tasks and workflow files, and the
// printable duration of a run.
#pragma once

#include <string>
#include <vector>

#include "forgejo/actions_client.h"

namespace tovan::forgejo {

// "-" when either time is missing, both are equal or the run ends before it
// starts; else the whole seconds (rounded half away from zero) as "45s",
// "1m05s" or "1h02m03s".
std::string runDuration(const WorkflowRun& run);

// INDEX STATUS DURATION REF EVENT TITLE, a rule of 100 hyphens, one line per
// run. A short ref over 14 bytes keeps 13 and gets "…", a title over 40 keeps
// 39 (counted in bytes, so a cut may split a character).
std::string formatRuns(const std::vector<WorkflowRun>& runs);

// TASK_ID STATUS NAME, a rule of 60 hyphens, one line per task.
std::string formatTaskList(const std::vector<CITask>& tasks);

// FILE PATH, a rule of 80 hyphens, one line per file.
std::string formatWorkflows(const std::vector<WorkflowFile>& files);

}  // namespace tovan::forgejo
