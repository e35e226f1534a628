// `dispatcher status`: the slots and the queue of a running dispatcher, read
// from its /slots and /queue, as a table or as one JSON document.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "core/error.h"

namespace tovan::dispatcher {

struct StatusOptions {
  std::string dispatcherURL = "http://127.0.0.1:18081";
  bool json = false;
};

// `columns` is the width the table's lines should fit (0: no cut).
Error runStatus(const StatusOptions& options, std::ostream& out, std::size_t columns);

}  // namespace tovan::dispatcher
