// The parser's own commands: "help", "completion" and the hidden
// "__complete" that the completion scripts call back into.
#include <fmt/format.h>

#include <memory>

#include "cli/command.h"
#include "cli/completion_scripts.h"
#include "cli/internal.h"
#include "core/console.h"

namespace tovan::cli {

namespace {

// Candidates for the word after `words`: subcommands (names and aliases) of
// the command they lead to, and its flags. Nothing after a flag that expects
// a value, so the shell falls back to file names.
void printCompletions(Command& root, const Args& words, const std::string& partial) {
  // The words are resolved to the command they lead to, and `rest` keeps those that were not
  // consumed.
  auto [cmd, rest] = findCommand(root, words);
  // "help <path>" takes the path of a command: its words are completed as
  // the command's own would be, with the subcommands alone.
  if (cmd->parent() == &root && cmd->name() == "help") {
    if (!partial.empty() && partial[0] == '-') return;
    std::string out;
    // The remaining words are resolved again from the root: for "help completion", `rest` is
    // "completion", so that command's children are offered.
    for (const Command* ch : sortedChildren(*findCommand(root, rest).first)) {
      if (!isAvailableCommand(*ch)) continue;
      out += ch->name() + "\n";
      for (const auto& a : ch->info().aliases) out += a + "\n";
    }
    printOut(out);
    return;
  }
  auto flags = allFlags(*cmd);
  if (!words.empty()) {
    const std::string& last = words.back();
    // A lone "-" is no flag, and "--port=1" already carries its value, so neither holds back the
    // candidates.
    if (last.size() > 1 && last[0] == '-' && last.find('=') == std::string::npos) {
      for (const Flag* f : flags) {
        bool named = last == "--" + f->name || (f->shorthand && last == std::string("-") + f->shorthand);
        // After "--port" the next word is its value, so nothing is printed. A boolean flag needs
        // no value, and completion goes on as usual.
        if (named && !f->isBool) return;
      }
    }
  }
  std::string out;
  // `partial` only decides between commands and flags. Candidates are not matched against it, so
  // whoever reads the list has to narrow it.
  if (partial.empty() || partial[0] != '-') {
    for (const Command* ch : sortedChildren(*cmd)) {
      // "help" is listed even when isAvailableCommand turns it down.
      if (!isAvailableCommand(*ch) && ch->name() != "help") continue;
      out += ch->name() + "\n";
      for (const auto& a : ch->info().aliases) out += a + "\n";
    }
  }
  // Flags are offered once the word being completed starts with a dash.
  if (!partial.empty() && partial[0] == '-') {
    for (const Flag* f : flags) {
      if (f->hidden) continue;
      out += "--" + f->name + "\n";
      if (f->shorthand) out += std::string("-") + f->shorthand + "\n";
    }
  }
  printOut(out);
}

void addCompletionScripts(Command& completion, const std::string& prog);

void addCompletion(Command& root) {
  const std::string prog = root.name();
  // The callback holds its own copy of the program name, so it stays valid if it runs after this
  // function has returned.
  root.addLazily({.use = "completion",
                  .shortHelp = "Generate the autocompletion script for the specified shell",
                  .longHelp = fmt::format("Generate the autocompletion script for {} for the specified shell.\n"
                                          "See each sub-command's help for details on how to use the generated script.\n",
                                          prog)},
                 [prog](Command& completion) { addCompletionScripts(completion, prog); });
}

void addCompletionScripts(Command& completion, const std::string& prog) {
  struct Shell {
    const char* name;
    const char* howTo;
  };
  // These texts are format templates: {prog} is replaced, and a literal brace must be doubled.
  // With prog "tovan", the zsh line ends in "${fpath[1]}/_tovan". Because they are formatted at
  // run time, a stray brace shows up as an exception when the commands are built, not as a compile
  // error.
  static const Shell shells[] = {
      {"bash", "To load completions in your current shell session:\n\n\tsource <({prog} completion bash)\n\n"
               "To load completions for every new session, execute once:\n\n"
               "\t{prog} completion bash > /etc/bash_completion.d/{prog}\n"},
      {"zsh", "To load completions in your current shell session:\n\n\tsource <({prog} completion zsh)\n\n"
              "To load completions for every new session, execute once:\n\n"
              "\t{prog} completion zsh > \"${{fpath[1]}}/_{prog}\"\n"},
      {"fish", "To load completions in your current shell session:\n\n\t{prog} completion fish | source\n\n"
               "To load completions for every new session, execute once:\n\n"
               "\t{prog} completion fish > ~/.config/fish/completions/{prog}.fish\n"},
      {"powershell", "To load completions in your current shell session:\n\n"
                     "\t{prog} completion powershell | Out-String | Invoke-Expression\n\n"
                     "To load completions for every new session, add the output of the above command\n"
                     "to your powershell profile.\n"},
  };
  for (const Shell& sh : shells) {
    auto noDescriptions = std::make_shared<bool>(false);
    auto& c = completion.add({.use = sh.name,
                              .shortHelp = fmt::format("Generate the autocompletion script for {}", sh.name),
                              .longHelp = fmt::format("Generate the autocompletion script for the {} shell.\n\n", sh.name) +
                                          fmt::format(fmt::runtime(sh.howTo), fmt::arg("prog", prog)),
                              .args = ArgRule::none()});
    c.flags().boolVar(noDescriptions, "no-descriptions", false, "disable completion descriptions");
    std::string shell = sh.name;
    c.setRun([shell, prog, noDescriptions](Command&, const Args&) -> Error {
      // Standard output must carry the script and nothing else, since the shell sources it
      // directly.
      printOut(completionScript(shell, prog));
      return Error();
    });
  }
}

}  // namespace

// The handlers for "help" and "__complete" keep a plain pointer to the root, so the root must stay
// at the same address for as long as they can run.
void addBuiltinCommands(Command& root) {
  Command* rootPtr = &root;
  auto& help = root.add({.use = "help [command]",
                         .shortHelp = "Help about any command",
                         .longHelp = fmt::format("Help provides help for any command in the application.\n"
                                                 "Simply type {} help [path to command] for full details.",
                                                 root.name()),
                         .args = ArgRule::any()});
  help.setRun([rootPtr](Command&, const Args& args) -> Error {
    auto [cmd, rest] = findCommand(*rootPtr, args);
    // A topic is unknown only if the search never left the root and words other than flags remain.
    // "help nope" gets the message and the usage text; "help completion nope" shows the help of
    // "completion"; a bare "help" shows the root's own.
    if (!stripFlags(rest, *cmd).empty() && cmd == rootPtr) {
      std::string topics;
      // Each word gets its own backquotes, with a space before all but the first: a and b give
      // [`a` `b`].
      for (size_t i = 0; i < args.size(); ++i) topics += (i ? " `" : "`") + args[i] + "`";
      printOut("Unknown help topic [" + topics + "]\n" + rootPtr->usageText());
      return Error();
    }
    printOut(cmd->helpText());
    return Error();
  });

  addCompletion(root);

  auto& complete = root.add({.use = "__complete [command-line]",
                             .shortHelp = "Request shell completion choices for the given words"});
  // printCompletions looks at flags among the words, so they have to arrive as plain arguments
  // instead of being parsed as flags of "__complete" itself.
  complete.setRawArgs(true);
  complete.setRun([rootPtr](Command&, const Args& args) -> Error {
    // The last argument is the word being completed (possibly empty).
    Args words = args;
    std::string partial;
    if (!words.empty()) {
      // For the arguments "help" and "comp", words becomes "help" and partial "comp". The last
      // word is taken off so it is not looked up as a finished command. With no arguments both
      // stay empty, and the root's commands are listed.
      partial = words.back();
      words.pop_back();
    }
    printCompletions(*rootPtr, words, partial);
    return Error();
  });
}

}  // namespace tovan::cli
