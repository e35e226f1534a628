// save() with 50 slots and 10,000 queued requests: median time of a save
// (encode, write, flush to disk, rename) and, printed as a by-product, the
// size of the file. Usage: bench_dispatcher_save <state-file> [saves]
// The state file is written first by bench/dispatcher.sh; it is loaded (all
// slots free, so no slot is contacted) and saved again and again.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/log.h"
#include "dispatcher/dispatcher.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <state-file> [saves]\n", argv[0]);
    return 2;
  }
  const int saves = argc > 2 ? std::stoi(argv[2]) : 50;
  using namespace tovan::dispatcher;
  DispatcherConfig config;
  config.repo = "o/r";
  config.stateFile = argv[1];
  for (int i = 1; i <= 50; ++i) {
    config.slots.push_back({"slot-" + std::to_string(i), "http://127.0.0.1:9", ""});
  }
  auto d = NewDispatcher(config);
  d->load();
  std::printf("loaded %zu slots and %zu queued requests\n", d->view()->slots.size(), d->view()->queue.size());
  std::vector<double> ms;
  for (int i = 0; i < saves; ++i) {
    auto start = std::chrono::steady_clock::now();
    d->save();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("save: median %.3f ms, p90 %.3f ms, min %.3f ms (%d saves)\n", ms[ms.size() / 2],
              ms[ms.size() * 9 / 10], ms.front(), saves);
  return 0;
}
