"""Shared fixtures for process-level tests: paths of the built programs and a clean environment."""
import os
import pathlib
import socket
import subprocess
import time

import pytest

BUILD_DIR = pathlib.Path(os.environ.get("QUORVANE_BUILD_DIR", pathlib.Path(__file__).parents[2] / "build"))
SOURCE_DIR = pathlib.Path(os.environ.get("QUORVANE_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
CLIENT = BUILD_DIR / "quorvane"
SERVER = BUILD_DIR / "quorvane-server"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, limit, what):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    pytest.fail(f"timed out after {limit}s waiting for {what}")


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


def port_in_use(port):
    with socket.socket() as probe:
        probe.settimeout(1)
        return probe.connect_ex(("127.0.0.1", port)) == 0


def wait_until_port_free(port, limit=60):
    """The development API port is fixed at build time, so tests take turns on it. A port that
    stays taken fails the test: a skipped test would let a broken run pass."""
    wait_for(lambda: not port_in_use(port), limit, f"port {port} to be free")


def require(path):
    if not path.exists():
        pytest.fail(f"{path} is not built")


@pytest.fixture
def clean_env(tmp_path):
    """An environment with a temporary HOME and none of the program's own variables set."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_")}
    home = tmp_path / "home"
    home.mkdir()
    env["HOME"] = str(home)
    return env


def run_client(args, env, timeout=30, **kwargs):
    """Runs the client to completion; returns the CompletedProcess with text output."""
    return subprocess.run([str(CLIENT), *args], env=env, capture_output=True, text=True,
                          timeout=timeout, **kwargs)
