// Command: a node of the tree, and its help and usage texts in the layout of
// the common Go CLIs.
#include "cli/command.h"

#include <algorithm>
#include <fmt/format.h>

#include "cli/flag.h"
#include "core/quote.h"

namespace tovan::cli {

namespace {

// Smallest width of the name column in the command list; a longer child name widens it.
constexpr size_t kMinNamePadding = 11;

// Takes the end off a section so that the next heading's "\n\n" leaves exactly one blank line. The
// cast to unsigned char matters because std::isspace is undefined for negative char values.
std::string trimTrailingSpace(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Flag lines: "  -h, --help          help for x" with the usage column aligned.
std::string flagUsages(std::vector<const Flag*> flags) {
  // The vector is a copy, so sorting here leaves the caller's order alone.
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t maxlen = 0;
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    // Without a shorthand, six spaces stand in for "  -h, ", which keeps the long names in one
    // column.
    std::string left = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name) : fmt::format("      --{}", f->name);
    if (!f->typeName.empty()) left += " " + f->typeName;
    // Measured after the type name is appended and past the hidden check, so a hidden flag never
    // widens the column.
    maxlen = std::max(maxlen, left.size());
    std::string right = f->usage;
    if (!f->defaultIsZero) {
      right += f->quoteDefault ? fmt::format(" (default {})", quote(f->defaultText))
                               : fmt::format(" (default {})", f->defaultText);
    }
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [left, right] : lines) {
    // maxlen is the largest left size, so the unsigned subtraction cannot wrap. With maxlen 20, a
    // left part of 12 gets 1 + 9 + 1 spaces and one of 20 gets 3; both usages start after 23
    // characters.
    out += left + " " + std::string(maxlen + 1 - left.size(), ' ') + " " + right + "\n";
  }
  return out;
}

}  // namespace

Command::Command(CommandInfo info) : info_(std::move(info)) {}
// Defined here because the header only forward-declares Flag, and destroying the unique_ptr to the
// help flag needs the complete type.
Command::~Command() = default;

Command& Command::add(CommandInfo info) { return add(std::make_unique<Command>(std::move(info))); }

Command& Command::add(std::unique_ptr<Command> child) {
  // A plain back pointer: it stays valid when a parent's child list grows, since the list holds
  // unique_ptrs and the commands themselves do not move.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::addLazily(CommandInfo info, FillFn fill) {
  Command& child = add(std::move(info));
  child.fill_ = std::move(fill);
  return child;
}

void Command::build() {
  if (!fill_) return;
  // Taken out first: the fill may reach this command again.
  FillFn fill = std::move(fill_);
  // A moved-from std::function has an unspecified state, so it is cleared explicitly; pending()
  // and the guard above rely on it being empty.
  fill_ = nullptr;
  fill(*this);
}

std::string Command::name() const {
  auto sp = info_.use.find(' ');
  return sp == std::string::npos ? info_.use : info_.use.substr(0, sp);
}

std::string Command::path() const { return parent_ ? parent_->path() + " " + name() : name(); }

bool Command::hasAlias(std::string_view alias) const {
  return std::find(info_.aliases.begin(), info_.aliases.end(), alias) != info_.aliases.end();
}

// The first match in order of adding wins, be it by name or alias. The child is returned unbuilt;
// findCommand builds it after descending.
Command* Command::findChild(std::string_view nameOrAlias) const {
  for (const auto& c : children_) {
    if (c->name() == nameOrAlias || c->hasAlias(nameOrAlias)) return c.get();
  }
  return nullptr;
}

// Reads the list that Runner::parseFlags refills on each parse, so the answer is meaningful only
// after parsing. The built-in help flag is never recorded there.
bool Command::changed(std::string_view flagName) const {
  return std::find(changed_.begin(), changed_.end(), flagName) != changed_.end();
}

// Internal helpers shared with the runner and completion.
bool isAvailableCommand(const Command& c) {
  if (c.name().rfind("__", 0) == 0) return false;  // hidden internal commands
  // Excludes "help" directly under the root; usageText lets it back into the list by name.
  if (c.parent() && c.name() == "help" && !c.parent()->parent()) return false;
  // A command not built yet has a run operation or commands of its own.
  if (c.runnable() || c.pending()) return true;
  return std::any_of(c.children().begin(), c.children().end(),
                     [](const auto& ch) { return isAvailableCommand(*ch); });
}

std::vector<const Command*> sortedChildren(const Command& c) {
  std::vector<const Command*> out;
  for (const auto& ch : c.children()) out.push_back(ch.get());
  // The first word of the use line, without making a string per comparison.
  auto name = [](const Command* c) { return std::string_view(c->use()).substr(0, c->use().find(' ')); };
  std::sort(out.begin(), out.end(), [&](const Command* a, const Command* b) { return name(a) < name(b); });
  return out;
}

// Made once and then reused: parseFlags recognises the built-in flag by comparing addresses, so
// each call must return the same object.
const Flag& helpFlag(const Command& c) {
  if (!c.helpFlag_) {
    auto f = std::make_unique<Flag>();
    f->name = "help";
    f->shorthand = 'h';
    f->usage = "help for " + c.name();
    f->isBool = true;
    f->defaultText = "false";
    c.helpFlag_ = std::move(f);
  }
  return *c.helpFlag_;
}

// The help flag goes last because the lookups in the runner take the first match: a command's own
// flag with shorthand 'h' wins over it.
std::vector<const Flag*> localFlags(const Command& c) {
  std::vector<const Flag*> out;
  for (const auto& f : c.flags().all()) out.push_back(f.get());
  for (const auto& f : c.persistentFlags().all()) out.push_back(f.get());
  out.push_back(&helpFlag(c));
  return out;
}

std::vector<const Flag*> inheritedFlags(const Command& c) {
  std::vector<const Flag*> out;
  // Walks from the nearest ancestor to the root, so if both parent and root define "host", the
  // parent's is kept and the root's is dropped as shadowed.
  for (const Command* p = c.parent(); p != nullptr; p = p->parent()) {
    for (const auto& f : p->persistentFlags().all()) {
      bool shadowed = std::any_of(out.begin(), out.end(), [&](const Flag* o) { return o->name == f->name; }) ||
                      c.flags().find(f->name) || c.persistentFlags().find(f->name);
      if (!shadowed) out.push_back(f.get());
    }
  }
  return out;
}

std::string Command::usageText() const {
  std::string out = "Usage:";
  bool hasSubs = std::any_of(children_.begin(), children_.end(), [](const auto& ch) { return isAvailableCommand(*ch); });
  if (runnable()) {
    // Joins the parent's path to the whole use line, since path() would keep only the first word
    // and lose the argument placeholders.
    std::string useLine = parent_ ? parent_->path() + " " + info_.use : info_.use;
    if (useLine.find("[flags]") == std::string::npos) useLine += " [flags]";
    out += "\n  " + useLine;
  }
  if (hasSubs) out += "\n  " + path() + " [command]";
  if (!info_.aliases.empty()) {
    out += "\n\nAliases:\n  " + name();
    for (const auto& a : info_.aliases) out += ", " + a;
  }
  if (hasSubs) {
    size_t pad = kMinNamePadding;
    // Counts every child, even those the list below leaves out.
    for (const auto& ch : children_) pad = std::max(pad, ch->name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* ch : sortedChildren(*this)) {
      if (!isAvailableCommand(*ch) && ch->name() != "help") continue;
      const std::string name = ch->name();
      out += "\n  " + name + std::string(pad - std::min(pad, name.size()), ' ') + " " + ch->info().shortHelp;
    }
  }
  out += "\n\nFlags:\n" + trimTrailingSpace(flagUsages(localFlags(*this)));
  auto inherited = inheritedFlags(*this);
  // Tested on visible flags, so that a set of only hidden ones does not leave a bare heading.
  if (std::any_of(inherited.begin(), inherited.end(), [](const Flag* f) { return !f->hidden; })) {
    out += "\n\nGlobal Flags:\n" + trimTrailingSpace(flagUsages(inherited));
  }
  if (hasSubs) out += "\n\nUse \"" + path() + " [command] --help\" for more information about a command.";
  return out + "\n";
}

std::string Command::helpText() const {
  // Both choices are members, so the reference binds without a copy. If both are empty, the help
  // starts straight at "Usage:".
  const std::string& text = info_.longHelp.empty() ? info_.shortHelp : info_.longHelp;
  std::string out;
  if (!text.empty()) out = trimTrailingSpace(text) + "\n\n";
  return out + usageText();
}

}  // namespace tovan::cli
