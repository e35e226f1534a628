// FlagSet: typed flags bound to the registration's variables, with the value
// syntax and error texts of the common Go CLIs.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "cli/command.h"
#include "cli/flag.h"
#include "core/duration.h"
#include "core/quote.h"

namespace tovan::cli {

namespace {

// Registers typed flags whose values live in variables shared with the caller. Each registering
// method writes the default into its target at once, then stores a Flag with two closures: `set`
// parses one command-line text and writes the target, `reset` puts the default back. Both closures
// hold a shared_ptr to the target, so it lives at least as long as they do. The integer and bool
// parsers return a value or an error in the wording of Go's strconv, and a failed parse leaves the
// target as it was. The marking methods look flags up by name, so they must come after
// registration.
Error parseIntError(const char* fn, const std::string& value, bool range) {
  return Error::make(std::string("strconv.") + fn + ": parsing " + quote(value) +
                     (range ? ": value out of range" : ": invalid syntax"));
}

// Go's strconv.ParseInt(value, 0, 64): decimal, or 0x / 0o / 0b / leading-0 octal, '_' separators allowed.
Result<int64_t> parseInt64(const std::string& value) {
  std::string s = value;
  bool neg = false;
  // The sign comes off before the prefix test, so "-0x10" is read in base 16 and gives -16. A lone
  // "-" leaves nothing and ends as invalid syntax.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  // The size test keeps a lone "0" decimal instead of taking it for an octal prefix without
  // digits. "010" gives 8, while "08" fails because the digit 8 is not below the base.
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, s.erase(0, 2);
    else if (p == 'o') base = 8, s.erase(0, 2);
    else if (p == 'b') base = 2, s.erase(0, 2);
    else base = 8, s.erase(0, 1);
  }
  std::erase(s, '_');
  if (s.empty()) return parseIntError("ParseInt", value, false);
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t acc = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return parseIntError("ParseInt", value, false);
    if (d >= base) return parseIntError("ParseInt", value, false);
    // Checked before multiplying, so acc cannot wrap. With limit 9223372036854775807 and acc
    // 922337203685477580, a last digit 7 passes, but 8 lowers the quotient to 922337203685477579
    // and is out of range.
    if (acc > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return parseIntError("ParseInt", value, true);
    }
    acc = acc * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // 2^63 does not fit a positive int64_t that could then be negated, so the minimum is returned
  // directly.
  if (neg) return acc == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(acc);
  return static_cast<int64_t>(acc);
}

Result<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return Error::make("strconv.ParseBool: parsing " + quote(v) + ": invalid syntax");
}

}  // namespace

// Defaulted here, where flag.h is included, because destroying the owned Flag objects needs their
// complete type.
FlagSet::FlagSet() = default;
FlagSet::~FlagSet() = default;
FlagSet::FlagSet(FlagSet&&) noexcept = default;
FlagSet& FlagSet::operator=(FlagSet&&) noexcept = default;

namespace {

// A flag of a given type; `set` stores a command-line value, `reset` the default.
std::unique_ptr<Flag> makeFlag(std::string name, std::string usage, std::string typeName, std::string defaultText,
                               bool defaultIsZero, std::function<Error(const std::string&)> set,
                               std::function<void()> reset) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->typeName = std::move(typeName);
  f->defaultText = std::move(defaultText);
  f->defaultIsZero = defaultIsZero;
  f->set = std::move(set);
  f->reset = std::move(reset);
  return f;
}

}  // namespace

void FlagSet::stringVar(std::shared_ptr<std::string> target, std::string name, std::string defaultValue, std::string usage) {
  *target = defaultValue;
  // defaultValue is copied, not moved: the help text, the empty() test and the reset closure all
  // read it, and the arguments have no fixed order of evaluation.
  auto f = makeFlag(
      std::move(name), std::move(usage), "string", defaultValue, defaultValue.empty(),
      [target](const std::string& v) {
        *target = v;
        return Error();
      },
      [target, defaultValue] { *target = defaultValue; });
  f->quoteDefault = true;
  flags_.push_back(std::move(f));
}

void FlagSet::intVar(std::shared_ptr<int> target, std::string name, int defaultValue, std::string usage) {
  *target = defaultValue;
  flags_.push_back(makeFlag(
      std::move(name), std::move(usage), "int", std::to_string(defaultValue), defaultValue == 0,
      [target](const std::string& v) -> Error {
        auto n = parseInt64(v);
        if (!n) return n.error();
        // Parsing runs in 64 bits, so narrowing needs its own check: with a 32-bit int, 3000000000
        // parses but is refused here as out of range.
        if (*n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
          return parseIntError("ParseInt", v, true);
        }
        *target = static_cast<int>(*n);
        return Error();
      },
      [target, defaultValue] { *target = defaultValue; }));
}

void FlagSet::int64Var(std::shared_ptr<int64_t> target, std::string name, int64_t defaultValue, std::string usage) {
  *target = defaultValue;
  flags_.push_back(makeFlag(
      std::move(name), std::move(usage), "int", std::to_string(defaultValue), defaultValue == 0,
      [target](const std::string& v) -> Error {
        auto n = parseInt64(v);
        if (!n) return n.error();
        *target = *n;
        return Error();
      },
      [target, defaultValue] { *target = defaultValue; }));
}

void FlagSet::boolVar(std::shared_ptr<bool> target, std::string name, bool defaultValue, std::string usage) {
  *target = defaultValue;
  auto f = makeFlag(
      std::move(name), std::move(usage), "", defaultValue ? "true" : "false", !defaultValue,
      [target](const std::string& v) -> Error {
        auto b = parseBool(v);
        if (!b) return b.error();
        *target = *b;
        return Error();
      },
      [target, defaultValue] { *target = defaultValue; });
  f->isBool = true;
  flags_.push_back(std::move(f));
}

void FlagSet::stringArrayVar(std::shared_ptr<std::vector<std::string>> target, std::string name, std::string usage) {
  target->clear();
  auto f = makeFlag(
      std::move(name), std::move(usage), "stringArray", "[]", true,
      [target](const std::string& v) {
        // Appends where the other setters overwrite, so each occurrence adds one whole value, in
        // the order given. Reset has to clear the list, or a second parse would add to the values
        // of the first.
        target->push_back(v);
        return Error();
      },
      [target] { target->clear(); });
  f->repeatable = true;
  flags_.push_back(std::move(f));
}

void FlagSet::durationVar(std::shared_ptr<std::chrono::nanoseconds> target, std::string name,
                          std::chrono::nanoseconds defaultValue, std::string usage) {
  *target = defaultValue;
  flags_.push_back(makeFlag(
      std::move(name), std::move(usage), "duration", formatDuration(defaultValue), defaultValue.count() == 0,
      [target](const std::string& v) -> Error {
        auto d = parseDuration(v);
        if (!d) return d.error();
        *target = *d;
        return Error();
      },
      [target, defaultValue] { *target = defaultValue; }));
}

// An unknown name is ignored without an error, here and in the three methods below, so a misspelt
// name has no effect.
void FlagSet::setShorthand(std::string_view name, char shorthand) {
  if (Flag* f = find(name)) f->shorthand = shorthand;
}

void FlagSet::markRequired(std::string_view name) {
  if (Flag* f = find(name)) f->required = true;
}

// Reuses defaultIsZero as the switch that keeps the default out of help; the value that reset
// restores does not change.
void FlagSet::hideDefault(std::string_view name) {
  if (Flag* f = find(name)) f->defaultIsZero = true;
}

void FlagSet::markHidden(std::string_view name) {
  if (Flag* f = find(name)) f->hidden = true;
}

// The first registered match wins if a name repeats. The FlagSet keeps ownership, and since each
// Flag is allocated separately, the pointer stays valid while flags_ grows.
Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

// c must not be 0: flags without a shorthand hold 0, so the first of them would match.
Flag* FlagSet::findShorthand(char c) const {
  for (const auto& f : flags_) {
    if (f->shorthand == c) return f.get();
  }
  return nullptr;
}

}  // namespace tovan::cli
