"""The completion scripts in real shells, with the built client on PATH answering the scripts'
requests."""
import os
import shutil
import subprocess

import pytest

from conftest import CLIENT, run_client


def shell_env(clean_env):
    return dict(clean_env, PATH=f"{CLIENT.parent}{os.pathsep}{clean_env.get('PATH', '')}")


def script(clean_env, shell, *flags):
    r = run_client(["completion", shell, *flags], clean_env)
    assert r.returncode == 0 and r.stderr == ""
    return r.stdout


def run_shell(argv, env, stdin=None):
    r = subprocess.run(argv, env=env, input=stdin, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout


BASH_DRIVER = r"""
source "$1"
# The function the script registered for the program.
fn=$(complete -p quorvane | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
complete_line() {
    COMP_LINE=$1
    COMP_POINT=${#COMP_LINE}
    read -ra COMP_WORDS <<<"$COMP_LINE"
    [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$fn" quorvane "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf '%s|' "${COMPREPLY[@]}"
    echo
}
complete_line "quorvane ht"
complete_line "quorvane http "
complete_line "quorvane http -d x "
complete_line "quorvane completion z"
# Bash splits "--token=t" into three words; the script has to join them again, or "t" would
# read as an unknown command word.
COMP_WORDS=(quorvane --token = t ht); COMP_CWORD=4; COMPREPLY=()
"$fn" quorvane ht t
printf '%s|' "${COMPREPLY[@]}"
echo
"""


@pytest.mark.parametrize("flags", [[], ["--no-descriptions"]])
def test_bash_completes_commands_and_flags(clean_env, tmp_path, flags):
    path = tmp_path / "quorvane.bash"
    path.write_text(script(clean_env, "bash", *flags))
    lines = run_shell(["bash", "--norc", "--noprofile", "-c", BASH_DRIVER, "driver", str(path)],
                      shell_env(clean_env)).splitlines()
    assert lines[0] == "http|"
    names = [w.split("  (")[0] for w in lines[1].rstrip("|").split("|")]
    assert names == ["--domain", "--token"]
    assert lines[2] == "--token|"
    assert lines[3] == "zsh|"
    assert lines[4] == "http|"
    if flags:
        assert lines[1] == "--domain|--token|"


@pytest.mark.skipif(shutil.which("zsh") is None, reason="zsh not installed")
def test_zsh_script_parses_and_completes(clean_env, tmp_path):
    path = tmp_path / "_quorvane"
    path.write_text(script(clean_env, "zsh"))
    run_shell(["zsh", "-n", str(path)], shell_env(clean_env))
    # Outside the completion system: compdef is a no-op and _describe prints what it was given.
    driver = r"""
compdef() { : }
_describe() { local name=${argv[-1]}; print -rl -- "${(@P)name}" }
source "$1"
words=(quorvane ht); CURRENT=2; _quorvane
words=(quorvane http ""); CURRENT=3; _quorvane
"""
    out = run_shell(["zsh", "-f", "-c", driver, "driver", str(path)], shell_env(clean_env))
    names = [line.split(":")[0] for line in out.splitlines()]
    assert names == ["http", "--domain", "--token"]


@pytest.mark.skipif(shutil.which("fish") is None, reason="fish not installed")
def test_fish_script_parses_and_completes(clean_env, tmp_path):
    path = tmp_path / "quorvane.fish"
    path.write_text(script(clean_env, "fish", "--no-descriptions"))
    run_shell(["fish", "--no-execute", str(path)], shell_env(clean_env))
    driver = f"source {path}; complete -C'quorvane ht'; complete -C'quorvane http '"
    out = run_shell(["fish", "--no-config", "-c", driver], shell_env(clean_env))
    assert out.splitlines() == ["http", "--domain", "--token"]


def test_powershell_script_is_generated(clean_env):
    # PowerShell is not a Debian package, so the script is only checked for its registration.
    text = script(clean_env, "powershell")
    assert "Register-ArgumentCompleter -CommandName 'quorvane' -Native" in text
    assert "'__complete'" in text
