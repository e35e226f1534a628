// CI task logs from the Forgejo pod (see task_logs.h).
#include "forgejo/task_logs.h"

#include <csignal>

#include <fmt/format.h>

#include "core/process.h"

namespace tovan::forgejo {

std::string taskLogPath(const LogLocation& where, int64_t taskID) {
  return fmt::format("{}/{}/{:02x}/{}.log.zst", where.logPrefix, where.repo, taskID % 256, taskID);
}

Error fetchTaskLogs(const LogLocation& where, int64_t taskID) {
  const std::string path = taskLogPath(where, taskID);
  PipelineResult run = runPipeToStdout(
      {"kubectl", "exec", "-n", where.namespaceName, "deployment/" + where.deployment, "-c", where.container, "--",
       "cat", path},
      {"zstd", "-d", "--stdout", "-"});
  // kubectl's own failure comes first; one that only lost its reader because
  // zstd gave up on the data is zstd's failure.
  // (A wrapper script reports that death as status 128 + SIGPIPE.)
  const bool diedOfPipe = run.producer.signal == SIGPIPE || run.producer.exitCode == 128 + SIGPIPE;
  const bool lostReader = diedOfPipe && run.consumer.error;
  if (run.producer.error && !lostReader) {
    return Error::wrap(fmt::format("kubectl exec cat {}", path), run.producer.error);
  }
  if (run.consumer.error) return Error::wrap("zstd decompress", run.consumer.error);
  return {};
}

}  // namespace tovan::forgejo
