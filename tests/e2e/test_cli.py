"""The client as a whole process: help, version, usage after failures, suggestions, the fatal
profile line, and an expose command that cannot reach the service."""
import re

import pytest

from conftest import BUILD_DIR, run_client, wait_until_port_free


def cache_value(name):
    """A deployment value as this build was configured with it."""
    text = (BUILD_DIR / "CMakeCache.txt").read_text()
    return re.search(rf"^{name}:\w+=(.*)$", text, re.M).group(1)


DOMAIN = cache_value("QUORVANE_BASE_DOMAIN")
SUPPORT = f"\nNeed help? Email us: {cache_value('QUORVANE_SUPPORT_EMAIL')}\n"

ROOT_USAGE = """Usage:
  quorvane [command]

Available Commands:
  completion  Generate the autocompletion script for the specified shell
  help        Help about any command
  http        Expose a local HTTP port
  login       Sign in or register via browser
  tcp         Expose a local TCP port
  tls         Expose a local TCP port through a TLS-terminated tunnel

Flags:
  -h, --help      help for quorvane
  -v, --version   version for quorvane

Use "quorvane [command] --help" for more information about a command.
"""
ROOT_HELP = f"Expose localhost to the internet via {DOMAIN}\n\n" + ROOT_USAGE

HTTP_USAGE = f"""Usage:
  quorvane http [port] [flags]

Examples:
  quorvane http 3333 -d myapp

Flags:
  -d, --domain string   subdomain name (e.g. myapp → myapp-<code>.{DOMAIN})
  -h, --help            help for http
      --token string    API token (optional, uses stored or guest if not provided)
"""

FATAL_LINE = (r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d unknown QUORVANE_ENV=%s"
              r"  \(valid values: development, production\)\n")


@pytest.mark.parametrize("args", [[], ["--help"], ["-h"], ["help"]])
def test_root_help(clean_env, args):
    r = run_client(args, clean_env)
    assert (r.stdout, r.stderr, r.returncode) == (ROOT_HELP, "", 0)


def test_command_help_starts_no_tunnel(clean_env):
    r = run_client(["http", "--help"], clean_env)
    assert (r.stdout, r.stderr, r.returncode) == ("Expose a local HTTP port\n\n" + HTTP_USAGE, "", 0)


def test_version(clean_env):
    want = f"quorvane version {cache_value('QUORVANE_VERSION')}\n"
    for flag in ("-v", "--version"):
        r = run_client([flag], clean_env)
        assert (r.stdout, r.stderr, r.returncode) == (want, "", 0)


@pytest.mark.parametrize("args,error", [
    (["http", "abc"], "invalid port: abc"),
    (["http", "3333"], "-d / --domain is required"),
    (["http"], "accepts 1 arg(s), received 0"),
    (["http", "--version"], "unknown flag: --version"),
])
def test_usage_after_failure(clean_env, args, error):
    r = run_client(args, clean_env)
    assert (r.stdout, r.stderr, r.returncode) == ("", HTTP_USAGE + "\n" + error + "\n" + SUPPORT, 1)


@pytest.mark.parametrize("word,suggested", [
    ("htp", ["http", "tcp"]),
    ("HTTP", ["http", "tcp"]),
    ("tsl", ["tcp", "tls"]),
    ("x", []),
])
def test_unknown_command_suggestions(clean_env, word, suggested):
    r = run_client([word], clean_env)
    block = "".join(f"\t{s}\n" for s in suggested)
    block = "\n\nDid you mean this?\n" + block if block else ""
    want = f'unknown command "{word}" for "quorvane"{block}\n' + SUPPORT
    assert (r.stdout, r.stderr, r.returncode) == ("", want, 1)


@pytest.mark.parametrize("value", ["Production", "prod", " production", "staging"])
def test_fatal_profile_line(clean_env, value):
    env = dict(clean_env, QUORVANE_ENV=value)
    r = run_client(["http", "3333", "-d", "x", "--token", "t"], env)
    shown = re.escape('"' + value + '"')
    assert r.returncode == 1
    assert r.stdout == ""
    assert re.fullmatch(FATAL_LINE % shown, r.stderr), r.stderr


def test_fatal_profile_line_replaces_support_line(clean_env):
    env = dict(clean_env, QUORVANE_ENV="prod")
    r = run_client(["http", "0"], env)
    assert r.returncode == 1
    head = HTTP_USAGE + "\ninvalid port: 0\n"
    assert r.stderr.startswith(head)
    assert re.fullmatch(FATAL_LINE % '"prod"', r.stderr[len(head):]), r.stderr
    # Help selects no profile, so it still works.
    r = run_client(["--help"], env)
    assert (r.stdout, r.returncode) == (ROOT_HELP, 0)


def test_expose_without_service_fails_cleanly(clean_env):
    url = cache_value("QUORVANE_DEVELOPMENT_API_URL")
    host, port = re.fullmatch(r"https://([^:/]+):(\d+)", url).groups()
    wait_until_port_free(int(port))
    env = dict(clean_env, QUORVANE_ENV="development")
    r = run_client(["http", "3333", "-d", "x", "--token", "t"], env, timeout=60)
    assert r.returncode == 1
    head = HTTP_USAGE + f"\nassignment failed: cannot reach {url}/tunnels/assign: "
    assert r.stderr.startswith(head), r.stderr
    assert r.stderr.endswith("\n" + SUPPORT)
    assert r.stderr.count("\n") == HTTP_USAGE.count("\n") + 1 + 1 + SUPPORT.count("\n")
