"""quorvane-server as a process: start-up and its state directory, every API endpoint through a
real HTTPS client, the public http listener's answers without a tunnel, start-up errors, and a
clean stop on SIGTERM."""
import json
import os
import re
import socket
import ssl
import stat
import subprocess
import threading
import urllib.error
import urllib.parse
import urllib.request

import pytest

from conftest import SERVER, free_port, stop

FINGERPRINT = "ab" * 32
CODE = "0123456789abcdef" * 2



def start(tmp_path, *extra):
    """Starts the server on free ports; returns (process, its first two stdout lines)."""
    if not SERVER.exists():
        pytest.fail("quorvane-server is not built")
    ports = {name: free_port() for name in ("api", "tunnel", "http", "tls")}
    tcp = free_port()
    args = [str(SERVER), "--api-port", str(ports["api"]), "--tunnel-port", str(ports["tunnel"]),
            "--http-port", str(ports["http"]), "--tls-port", str(ports["tls"]),
            "--tcp-ports", f"{tcp}-{tcp}", "--state-dir", str(tmp_path / "state"), *extra]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend([proc.stdout.readline(), proc.stdout.readline()]),
                              daemon=True)
    reader.start()
    reader.join(timeout=30)
    return proc, ports, "".join(lines)



class Api:
    def __init__(self, port, ca):
        self.base = f"https://localhost:{port}"
        self.context = ssl.create_default_context(cafile=ca)

    def call(self, path, fields=None, body=None, headers=None, method=None):
        data = body if body is not None else (urllib.parse.urlencode(fields).encode() if fields is not None else None)
        request = urllib.request.Request(self.base + path, data=data, headers=headers or {}, method=method)
        try:
            with urllib.request.urlopen(request, context=self.context, timeout=10) as reply:
                return reply.status, reply.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def json(self, path, fields):
        status, body = self.call(path, fields)
        return status, json.loads(body)


@pytest.fixture
def server(tmp_path):
    proc, ports, banner = start(tmp_path, "--token", "cli-token", "--min-version", "v0.3.0")
    try:
        match = re.search(r"SSL_CERT_FILE=(\S+)", banner)
        assert match, f"server did not start: {banner}{proc.stderr.read() if proc.poll() is not None else ''}"
        yield proc, ports, Api(ports["api"], match.group(1)), tmp_path / "state"
    finally:
        stop(proc)


def test_first_start_creates_the_ca_and_keeps_private_files_private(server):
    _, _, _, state = server
    assert (state / "ca.pem").read_text().startswith("-----BEGIN CERTIFICATE-----")
    for private in ("ca.key", "secret.key", "api.key", "tunnel.key"):
        assert stat.S_IMODE(os.stat(state / private).st_mode) == 0o600, private
    assert stat.S_IMODE(os.stat(state).st_mode) == 0o700


def test_guest_and_assignment(server):
    _, ports, api, _ = server
    status, guest = api.json("/auth/guest", {"fingerprint": FINGERPRINT})
    assert status in (200, 201)
    assert guest["email"].startswith("guest_") and guest["api_token"]
    assert api.json("/auth/guest", {"fingerprint": FINGERPRINT})[1] == guest
    assert api.json("/auth/guest", {"fingerprint": "XYZ"})[0] == 400

    fields = {"token": guest["api_token"], "name": "web", "version": "v0.3.7", "type": "http"}
    status, a = api.json("/tunnels/assign", fields)
    assert status == 200, a
    assert a["server_addr"] == f"127.0.0.1:{ports['tunnel']}"
    assert re.fullmatch(r"web-[0-9a-f]{6}", a["subdomain"])
    assert a["public_port"] == ports["http"]
    assert a["public_url"] == f"http://{a['subdomain']}.localhost:{ports['http']}"
    assert not a.get("error")

    status, tcp = api.json("/tunnels/assign", {**fields, "name": "db", "type": "tcp"})
    assert tcp["public_url"] == f"tcp://localhost:{tcp['public_port']}"

    status, refused = api.json("/tunnels/assign", {**fields, "token": "nope"})
    assert refused["error"]
    status, old = api.json("/tunnels/assign", {**fields, "version": "v0.2.0"})
    assert status == 426 and old["min_version"] == "v0.3.0" and old["error"]
    # Re-assignments carry no version and are not checked.
    assert api.json("/tunnels/assign", {**fields, "version": ""})[0] == 200
    assert api.json("/tunnels/assign", {**fields, "token": "cli-token"})[0] == 200


def test_device_code_sign_in(server):
    _, _, api, state = server
    assert api.call("/auth/device_code", {"device_code": CODE})[0] in (200, 201)
    assert api.call("/auth/device_code", {"device_code": "short"})[0] == 400
    assert api.json("/auth/device_token", {"device_code": CODE})[0] not in (200, 201, 410)

    status, page = api.call(f"/auth/link?device_code={CODE}")
    assert status == 200 and 'name="email"' in page and CODE in page
    status, page = api.call("/auth/link", {"device_code": CODE, "email": "<b>"})
    assert status == 400 and "<b>" not in page
    status, page = api.call("/auth/link", {"device_code": CODE, "email": "me@example.com"})
    assert status == 200 and "me@example.com" in page

    status, token = api.json("/auth/device_token", {"device_code": CODE})
    assert status == 200 and token["email"] == "me@example.com" and token["api_token"]
    assert api.json("/auth/device_token", {"device_code": CODE})[0] == 410
    assert api.call(f"/auth/link?device_code={CODE}")[0] == 410
    # Only digests of issued tokens are stored.
    assert token["api_token"] not in (state / "tokens.json").read_text()


def test_log_and_dashboard(server):
    proc, _, api, _ = server
    token = api.json("/auth/guest", {"fingerprint": FINGERPRINT})[1]["api_token"]
    body = json.dumps({"token": token, "level": "debug", "message": "hello\x1b[31m",
                       "metadata": {"k": "v"}}).encode()
    status, _ = api.call("/log", body=body, headers={"Content-Type": "application/json"})
    assert status == 200
    assert api.call("/log", body=b"not json", headers={"Content-Type": "application/json"})[0] == 400

    assert "<form" in api.call("/dashboard")[1]
    status, page = api.call("/dashboard", {"token": token})
    assert status == 200 and "No live tunnels" in page
    assert api.call("/dashboard", {"token": "nope"})[0] == 401
    assert api.call("/nowhere")[0] == 404


def raw(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(data)
        chunks = []
        while chunk := s.recv(4096):
            chunks.append(chunk)
    return b"".join(chunks).decode(errors="replace")


@pytest.mark.parametrize("request_bytes, status", [
    (b"GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n", "404"),
    (b"GET / HTTP/1.1\r\n\r\n", "400"),
    (b"\x16\x03\x01garbage\r\n\r\n", "400"),
    (b"GET / HTTP/1.1\r\nX: " + b"x" * 20000, "431"),
])
def test_public_http_without_a_tunnel(server, request_bytes, status):
    _, ports, _, _ = server
    assert raw(ports["http"], request_bytes).startswith(f"HTTP/1.1 {status} ")


def test_stalled_and_garbage_peers_are_dropped_and_the_server_lives_on(tmp_path):
    proc, ports, banner = start(tmp_path, "--stall-timeout-ms", "300")
    try:
        assert "SSL_CERT_FILE=" in banner
        for port in (ports["api"], ports["tunnel"], ports["http"], ports["tls"]):
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                assert s.recv(1) == b""  # closed by the server once the stall limit passes
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(os.urandom(2000))
                try:
                    while s.recv(4096):
                        pass
                except ConnectionResetError:
                    pass
        assert proc.poll() is None
    finally:
        stop(proc)


def test_port_in_use_is_one_clear_line(tmp_path):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        proc, _, _ = start(tmp_path, "--api-port", str(port))
        proc.wait(timeout=30)
        err = proc.stderr.read()
    assert proc.returncode == 1
    assert err == f"quorvane-server: cannot listen on 127.0.0.1:{port}: Address already in use\n"


def test_unwritable_state_dir_is_one_clear_line(tmp_path):
    if os.geteuid() == 0:
        blocker = tmp_path / "file"
        blocker.write_text("")
        state = blocker / "state"  # below a plain file: not creatable even for root
    else:
        state = tmp_path / "ro"
        state.mkdir(mode=0o500)
    proc = subprocess.run([str(SERVER), "--state-dir", str(state), "--api-port", str(free_port())],
                          capture_output=True, text=True, timeout=30)
    assert proc.returncode == 1
    assert proc.stderr.startswith("quorvane-server: ") and proc.stderr.count("\n") == 1
    assert str(state) in proc.stderr


def test_help_and_bad_flags(tmp_path):
    if not SERVER.exists():
        pytest.fail("quorvane-server is not built")
    out = subprocess.run([str(SERVER), "--help"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0
    for flag in ("--listen", "--api-port", "--tunnel-port", "--http-port", "--tls-port", "--tcp-ports",
                 "--domain", "--server-domain", "--state-dir", "--token", "--min-version"):
        assert flag in out.stdout
    bad = subprocess.run([str(SERVER), "--api-port", "70000"], capture_output=True, text=True, timeout=30)
    assert bad.returncode == 2 and "--api-port" in bad.stderr


def test_sigterm_stops_cleanly(server):
    proc = server[0]
    proc.terminate()
    assert proc.wait(timeout=10) == 0
