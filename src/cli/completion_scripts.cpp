/*
 * Fills one of four shell templates with the program's name and with a form of it that can be part
 * of a function name. The finished script runs the program's "__complete" command with the words
 * typed so far and offers the lines it prints, so no command names are stored in the script
 * itself.
 */
#include "cli/completion_scripts.h"

#include <fmt/format.h>

namespace tovan::cli {

namespace {

// Doubled braces in all four templates are fmt escapes and come out single; only {prog} and {fn}
// are filled in.
constexpr const char* kBash = R"(# bash completion for {prog}
_{fn}_complete() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}"
    local IFS=$'\n'
    local candidates
    candidates=$("${{COMP_WORDS[0]}}" __complete "${{COMP_WORDS[@]:1:COMP_CWORD-1}}" "$cur" 2>/dev/null)
    if [ -z "$candidates" ]; then
        COMPREPLY=()
        return
    fi
    COMPREPLY=($(compgen -W "$candidates" -- "$cur"))
}}
complete -o default -F _{fn}_complete {prog}
)";

// Empty entries are dropped before counting, so an empty answer leads to file completion.
constexpr const char* kZsh = R"(#compdef {prog}
# zsh completion for {prog}
_{fn}() {{
    local -a candidates
    candidates=("${{(@f)$(${{words[1]}} __complete "${{(@)words[2,CURRENT-1]}}" "${{words[CURRENT]}}" 2>/dev/null)}}")
    candidates=(${{candidates:#}})
    if (( ${{#candidates}} == 0 )); then
        _files
        return
    fi
    compadd -- "${{candidates[@]}}"
}}
if [ "$funcstack[1]" = "_{fn}" ]; then
    _{fn} "$@"
else
    compdef _{fn} {prog}
fi
)";

constexpr const char* kFish = R"(# fish completion for {prog}
function __{fn}_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    {prog} __complete $tokens[2..-1] "$current" 2>/dev/null
end
complete -c {prog} -f -a '(__{fn}_complete)'
)";

// A partly typed word is also the last command element, so it is cut from $words and passed
// separately.
constexpr const char* kPowershell = R"(# powershell completion for {prog}
Register-ArgumentCompleter -Native -CommandName '{prog}' -ScriptBlock {{
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object {{ $_.ToString() }})
    if ($wordToComplete -ne '' -and $words.Count -gt 0) {{
        $words = @($words | Select-Object -First ($words.Count - 1))
    }}
    $candidates = & '{prog}' __complete @words "$wordToComplete" 2>$null
    $candidates | Where-Object {{ $_ -like "$wordToComplete*" }} | ForEach-Object {{
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }}
}}
)";

}  // namespace

std::string completionScript(const std::string& shell, const std::string& prog) {
  std::string fn = prog;
  // A program named "my-tool" gets the function part "my_tool".
  for (char& c : fn) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  // Any name other than the first three selects the PowerShell template.
  const char* tmpl = shell == "bash" ? kBash : shell == "zsh" ? kZsh : shell == "fish" ? kFish : kPowershell;
  return fmt::format(fmt::runtime(tmpl), fmt::arg("prog", prog), fmt::arg("fn", fn));
}

}  // namespace tovan::cli
