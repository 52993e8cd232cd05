"""An unaccepted QUORVANE_ENV ends the program with the fatal profile line and nothing after it."""
import re

import pytest

from conftest import run_client

PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def fatal_line(shown):
    return f"unknown QUORVANE_ENV={shown}  (valid values: development, production)\n"


@pytest.mark.parametrize("value, shown", [
    ("Production", '"Production"'),
    ("prod", '"prod"'),
    (" production", '" production"'),
    ("dev\tx", '"dev\\tx"'),
])
def test_expose_command_ends_with_the_fatal_line(clean_env, value, shown):
    clean_env["QUORVANE_ENV"] = value
    got = run_client(["http", "3333", "-d", "myapp", "--token", "t"], clean_env)
    assert got.returncode == 1
    assert got.stdout == ""
    assert re.fullmatch(PREFIX + re.escape(fatal_line(shown)), got.stderr), got.stderr


@pytest.mark.parametrize("args", [["--version"], ["--help"], ["http", "--help"]])
def test_help_and_version_select_no_profile(clean_env, args):
    clean_env["QUORVANE_ENV"] = "staging"
    got = run_client(args, clean_env)
    assert got.returncode == 0, got.stderr
    assert "QUORVANE_ENV" not in got.stdout + got.stderr


def test_fatal_line_replaces_the_support_line_after_an_early_failure(clean_env):
    clean_env["QUORVANE_ENV"] = "staging"
    got = run_client(["http", "0", "-d", "myapp", "--token", "t"], clean_env)
    assert got.returncode == 1
    lines = got.stderr.splitlines(keepends=True)
    assert len(lines) > 1, got.stderr
    assert re.fullmatch(PREFIX + re.escape(fatal_line('"staging"')), lines[-1]), got.stderr
    assert "support@" not in got.stderr
