// The completion scripts. Each asks the program itself for candidates through the hidden request
// command, so the scripts never need to change when commands or flags do.
#include <string>
#include <string_view>

#include "cli/completion.h"

namespace quorvane::cli {
namespace {

// Sends the words from the first argument up to the cursor to the request command and reads one
// candidate per line, as a name with an optional tab and description. If the program fails, the
// function returns with no completions. With several candidates, descriptions are shown in
// parentheses after the names.
constexpr std::string_view kBash = R"SCRIPT(# bash completion for @NAME@
# Load it in the current shell with:  source <(@NAME@ completion bash)

_@NAME@_complete() {
    local -a words=() names=() descriptions=()
    local i word line out
    # Bash splits "--flag=value" at the "="; join the pieces again so the program sees the words
    # as they were typed.
    for ((i = 1; i <= COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((${#words[@]} > 0)) && [[ $word == "=" || ${words[${#words[@]}-1]} == *= ]]; then
            words[${#words[@]}-1]+=$word
        else
            words+=("$word")
        fi
    done
    out=$(@NAME@ @REQUEST@ "${words[@]}" 2>/dev/null) || return 0
    COMPREPLY=()
    while IFS= read -r line; do
        [[ -z $line ]] && continue
        names+=("${line%%$'\t'*}")
        if [[ $line == *$'\t'* ]]; then descriptions+=("${line#*$'\t'}"); else descriptions+=(""); fi
    done <<<"$out"
    # A single candidate is inserted as it stands, so it must be the bare word.
    if ((${#names[@]} == 1)); then
        COMPREPLY=("${names[0]}")
        return 0
    fi
    for ((i = 0; i < ${#names[@]}; i++)); do
        if [[ -n ${descriptions[i]} ]]; then
            COMPREPLY+=("${names[i]}  (${descriptions[i]})")
        else
            COMPREPLY+=("${names[i]}")
        fi
    done
}

complete -F _@NAME@_complete @NAME@
)SCRIPT";

// words[2,CURRENT] drops the program name and ends at the word under the cursor. The final block
// runs the function directly when zsh autoloads this file as `_@NAME@`, and registers it with
// compdef when the script is sourced.
constexpr std::string_view kZsh = R"SCRIPT(#compdef @NAME@
# zsh completion for @NAME@
# Load it in the current shell with:  source <(@NAME@ completion zsh)   (after compinit)

_@NAME@() {
    local -a lines candidates
    local line name description
    lines=("${(@f)$(@NAME@ @REQUEST@ "${(@)words[2,CURRENT]}" 2>/dev/null)}")
    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        name=${line%%$'\t'*}
        description=
        [[ $line == *$'\t'* ]] && description=${line#*$'\t'}
        # _describe splits "name:description" at the first colon that is not escaped.
        candidates+=("${name//:/\\:}${description:+:$description}")
    done
    (( ${#candidates} )) || return 1
    _describe -t @NAME@-completions '@NAME@' candidates
}

if [[ ${funcstack[1]} == _@NAME@ ]]; then
    _@NAME@ "$@"
else
    compdef _@NAME@ @NAME@
fi
)SCRIPT";

// `commandline -opc` gives the finished tokens before the cursor, and the first of them, the
// program name, is removed. `-e` clears earlier completions for the program, and `-f` turns off
// file-name completion.
constexpr std::string_view kFish = R"SCRIPT(# fish completion for @NAME@
# Load it in the current shell with:  @NAME@ completion fish | source

function __@NAME@_complete
    set -l words (commandline -opc)
    set -e words[1]
    set -l current (commandline -ct)
    # Quoted, so that an empty word under the cursor still reaches the program.
    @NAME@ @REQUEST@ $words "$current" 2>/dev/null
end

complete -c @NAME@ -e
complete -c @NAME@ -f -a '(__@NAME@_complete)'
)SCRIPT";

// Keeps the elements that start before the cursor, without the program name. A non-empty word
// under the cursor replaces the last of them with its text as typed. A candidate with no
// description shows its name as the tooltip.
constexpr std::string_view kPowerShell = R"SCRIPT(# powershell completion for @NAME@
# Load it in the current shell with:  @NAME@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName '@NAME@' -Native -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @()
    foreach ($element in ($commandAst.CommandElements | Select-Object -Skip 1)) {
        if ($element.Extent.StartOffset -ge $cursorPosition) { break }
        $words += $element.Extent.Text
    }
    if ($wordToComplete -eq '') {
        # Older argument passing drops empty arguments to native programs; a pair of quotes
        # reaches the program as the empty word there.
        $legacy = ($null -eq $PSNativeCommandArgumentPassing) -or ($PSNativeCommandArgumentPassing -eq 'Legacy')
        if ($legacy) { $words += '""' } else { $words += '' }
    } elseif ($words.Count -gt 0) {
        $words[-1] = $wordToComplete
    }
    foreach ($line in (& '@NAME@' '@REQUEST@' @words 2>$null)) {
        if ($line -eq '') { continue }
        $parts = $line -split "`t", 2
        $name = $parts[0]
        $description = if ($parts.Count -gt 1 -and $parts[1] -ne '') { $parts[1] } else { $name }
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $description)
    }
}
)SCRIPT";

// The search resumes after the inserted text, so text that `to` brings in is never matched again.
// For example, replacing "@NAME@" with "a@NAME@" once leaves "a@NAME@".
std::string replaceAll(std::string text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string completionScript(const std::string& shell, const std::string& name,
                             bool descriptions) {
  const std::string request = descriptions ? kCompleteRequest : kCompleteRequestNoDesc;
  // Any shell other than bash, zsh and fish gets the PowerShell script; the completion subcommands
  // only pass the names in kShells.
  std::string_view text = shell == "bash"   ? kBash
                          : shell == "zsh"  ? kZsh
                          : shell == "fish" ? kFish
                                            : kPowerShell;
  // @NAME@ is replaced first, then @REQUEST@ in the result.
  return replaceAll(replaceAll(std::string(text), "@NAME@", name), "@REQUEST@", request);
}

}  // namespace quorvane::cli
