"""Accounts against a local quorvane-server: the guest token of a fresh home, its reuse, the
signed-in line, --token leaving the stored file alone, and the browser sign-in approved over HTTP
as the browser would."""
import os
import re
import ssl
import subprocess
import threading
import urllib.parse
import urllib.request

import pytest

from conftest import CLIENT, SERVER, free_port, require, stop, wait_for, wait_until_port_free

API_PORT = 8787  # the development profile's API address is fixed at build time
KNOWN_TOKEN = "e2e-known-token"





class Server:
    def __init__(self, ca):
        self.ca = ca

    def post(self, path, fields):
        context = ssl.create_default_context(cafile=self.ca)
        data = urllib.parse.urlencode(fields).encode()
        with urllib.request.urlopen(f"https://localhost:{API_PORT}{path}", data=data, context=context,
                                    timeout=10) as reply:
            return reply.status


@pytest.fixture
def server(tmp_path):
    require(SERVER)
    wait_until_port_free(API_PORT)
    log = tmp_path / "server.log"
    tcp = free_port()
    args = [str(SERVER), "--api-port", str(API_PORT), "--tunnel-port", str(free_port()),
            "--http-port", str(free_port()), "--tls-port", str(free_port()),
            "--tcp-ports", f"{tcp}-{tcp}", "--state-dir", str(tmp_path / "state"),
            "--token", KNOWN_TOKEN]
    with open(log, "w") as err:
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=err, text=True)
    banner = []
    reader = threading.Thread(target=lambda: banner.extend([proc.stdout.readline(), proc.stdout.readline()]),
                              daemon=True)
    reader.start()
    reader.join(timeout=30)
    try:
        match = re.search(r"SSL_CERT_FILE=(\S+)", "".join(banner))
        assert match, f"server did not start: {''.join(banner)}{log.read_text()}"
        yield Server(match.group(1))
    finally:
        stop(proc)


@pytest.fixture
def env(clean_env, server, tmp_path):
    # A launcher that records the link instead of opening a real browser.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    launcher = bin_dir / "xdg-open"
    launcher.write_text(f"#!/bin/sh\nprintf '%s' \"$1\" > '{tmp_path}/opened'\n")
    launcher.chmod(0o755)
    clean_env["PATH"] = f"{bin_dir}:{clean_env.get('PATH', '/usr/bin:/bin')}"
    clean_env["QUORVANE_ENV"] = "development"
    clean_env["SSL_CERT_FILE"] = server.ca
    return clean_env


def config_file(env):
    return os.path.join(env["HOME"], ".quorvane", "config.json")


def expose(env, subdomain, *extra):
    """Runs an expose command until its tunnel is up (the forwarding line is out); returns its output."""
    path = os.path.join(env["HOME"], "..", f"{subdomain}.out")
    with open(path, "w") as out:
        proc = subprocess.Popen([str(CLIENT), "http", str(free_port()), "-d", subdomain, *extra],
                                env=env, stdout=out, stderr=subprocess.STDOUT)
    try:
        wait_for(lambda: "Forwarding:" in open(path).read() or proc.poll() is not None, 30,
                 f"the tunnel of {subdomain}")
        assert proc.poll() is None, f"client ended early: {open(path).read()}"
    finally:
        stop(proc)
    return open(path).read()


def test_fresh_home_gets_a_guest_token_once_and_reuses_it(env):
    first = expose(env, "guestone")
    with open(config_file(env)) as f:
        stored = f.read()
    assert re.fullmatch(r'\{\n  "token": "[^"]+",\n  "email": "guest_[^"]*"\n\}', stored), stored
    assert oct(os.stat(config_file(env)).st_mode & 0o777) == "0o600"
    assert "Signed in as" not in first

    # A guest request on the second run would rewrite the file with the server's e-mail address.
    marked = re.sub(r'"email": "guest_[^"]*"', '"email": "guest_reused"', stored)
    with open(config_file(env), "w") as f:
        f.write(marked)
    second = expose(env, "guesttwo")
    with open(config_file(env)) as f:
        assert f.read() == marked
    assert "Signed in as" not in second


@pytest.mark.parametrize("email, line", [
    ("me@example.com", "🔑  Signed in as: me@example.com\n"),
    ("", "🔑  Signed in as: \n"),
    ("guest_abc", None),
])
def test_signed_in_line_follows_the_stored_address(env, email, line):
    os.makedirs(os.path.dirname(config_file(env)))
    with open(config_file(env), "w") as f:
        f.write(f'{{"token": "{KNOWN_TOKEN}", "email": "{email}"}}')
    out = expose(env, "signedin")
    if line is None:
        assert "Signed in as" not in out
    else:
        assert line in out


def test_token_flag_neither_reads_nor_writes_the_file(env):
    os.makedirs(os.path.dirname(config_file(env)))
    with open(config_file(env), "w") as f:
        f.write("not json")
    out = expose(env, "flagged", "--token", KNOWN_TOKEN)
    with open(config_file(env)) as f:
        assert f.read() == "not json"
    assert "Signed in as" not in out


def test_login_completes_once_the_sign_in_page_is_approved(server, env, tmp_path):
    proc = subprocess.Popen([str(CLIENT), "login"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(iter(proc.stdout.readline, "")), daemon=True)
        reader.start()
        link_re = re.compile(r"   (https://localhost:\d+/auth/link\?device_code=([0-9a-f]{32}))\n")
        wait_for(lambda: any(link_re.fullmatch(l) for l in lines) or proc.poll() is not None, 30,
                 "the sign-in link")
        link, code = next(link_re.fullmatch(l).groups() for l in lines if link_re.fullmatch(l))
        wait_for(lambda: (tmp_path / "opened").exists(), 10, "the browser launcher")
        assert (tmp_path / "opened").read_text() == link

        assert server.post("/auth/link", {"device_code": code, "email": "me@example.com"}) == 200
        # The client pauses 5 s before its first poll; one poll then completes the sign-in.
        proc.wait(timeout=60)
        reader.join(timeout=10)
    finally:
        stop(proc)
    out = "".join(lines)
    assert proc.returncode == 0, proc.stderr.read()
    assert out.startswith("🌐  Browser opened. Complete sign-in or registration on the site.\n"
                          "   If browser didn't open, use this link:\n"
                          f"   {link}\n\n⏳  Waiting for authorization...\n"), out
    assert out.endswith("DEBUG: poll status=200\n✅  Successfully signed in as me@example.com\n"), out
    with open(config_file(env)) as f:
        assert re.fullmatch(r'\{\n  "token": "[^"]+",\n  "email": "me@example.com"\n\}', f.read())

    assert "🔑  Signed in as: me@example.com\n" in expose(env, "afterlogin")
