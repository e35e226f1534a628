// One command-line flag: its name, help, default and how a text value is
// stored into the registration's variable.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace tovan::cli {

struct Flag {
  std::string name;       // without dashes
  char shorthand = 0;     // 0 when none
  std::string usage;      // help text
  std::string typeName;   // shown after the name in help: "string", "int", "duration", ...
  std::string defaultText;  // the default as help shows it
  bool defaultIsZero = true;  // help prints "(default ...)" only otherwise
  bool quoteDefault = false;  // text defaults are shown quoted
  bool isBool = false;        // takes no value unless given as --name=value
  bool repeatable = false;
  bool required = false;
  bool hidden = false;
  // Stores one value given on the command line; the error is the bare cause
  // (e.g. `strconv.ParseInt: parsing "x": invalid syntax`).
  std::function<Error(const std::string& value)> set;
  // Restores the default (used when a tree is parsed more than once, in tests).
  std::function<void()> reset;
};

}  // namespace tovan::cli
