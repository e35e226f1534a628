// The log of one CI task, read from the Forgejo pod's log storage with
// `kubectl exec ... cat` and decompressed by `zstd`.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace tovan::forgejo {

struct LogLocation {
  std::string namespaceName;  // Kubernetes namespace of the Forgejo pod
  std::string deployment;     // deployment name for kubectl exec
  std::string container;      // container inside the pod
  std::string logPrefix;      // where the pod keeps the action logs
  std::string repo;           // owner/name
};

// "<prefix>/<owner>/<name>/<task mod 256 as %02x>/<task>.log.zst".
std::string taskLogPath(const LogLocation& where, int64_t taskID);

// Streams the task's log to standard output: `kubectl exec -n <ns>
// deployment/<d> -c <c> -- cat <path>` piped into `zstd -d --stdout -`.
// kubectl's stderr reaches ours as it is written; zstd's is kept back.
// Errors: "kubectl exec cat <path>: <cause>", "zstd decompress: <cause>".
// zstd checks the frame's checksum, so a log cut short fails even when kubectl
// claims success; what was decompressed before the fault is already out.
Error fetchTaskLogs(const LogLocation& where, int64_t taskID);

}  // namespace tovan::forgejo
