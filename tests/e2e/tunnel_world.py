"""The world that tunnel tests run in: quorvane-server on loopback, local HTTP and TCP services,
and a launcher for the client with a temporary HOME.
The development profile's API address (localhost:8787) is fixed at build time, so the API is
reached through a small forwarder on that port that a test can switch off (API down, tunnel
server up)."""
import contextlib
import hashlib
import http.server
import re
import signal
import socket
import socketserver
import subprocess
import threading
import time

import pytest

from conftest import CLIENT, SERVER, free_port, stop, wait_for

API_PORT = 8787
TOKEN = "e2e-tunnel-token"
MIB = 1024 * 1024





def blob(n, seed=0):
    """n deterministic bytes, different for each seed."""
    block = hashlib.sha256(f"{seed}".encode()).digest() * 2048  # 64 KiB
    return (block * (n // len(block) + 1))[:n]


class Forwarder:
    """Accepts on 127.0.0.1:API_PORT and pipes each connection to the real API port."""

    def __init__(self, target):
        self.target = target
        self.sock = None

    def start(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        deadline = time.monotonic() + 60
        while True:
            try:
                self.sock.bind(("127.0.0.1", API_PORT))
                break
            except OSError:
                if time.monotonic() > deadline:
                    pytest.fail(f"port {API_PORT} stays taken by another process")
                time.sleep(0.5)
        self.sock.listen(64)
        threading.Thread(target=self._accept, args=(self.sock,), daemon=True).start()

    def stop(self):
        if self.sock:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept, frees the port
            except OSError:
                pass
            self.sock.close()
            self.sock = None

    def _accept(self, sock):
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target), timeout=10)
            except OSError:
                conn.close()
                continue
            for a, b in ((conn, upstream), (upstream, conn)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


class Server:
    """quorvane-server with its own ports and state directory; can be killed and restarted."""

    def __init__(self, state):
        self.state = state
        self.api, self.tunnel, self.http, self.tls = (free_port() for _ in range(4))
        tcp = free_port()
        self.tcp_range = f"{tcp}-{tcp + 3}"
        self.proc = None

    def start(self):
        args = [str(SERVER), "--api-port", str(self.api), "--tunnel-port", str(self.tunnel),
                "--http-port", str(self.http), "--tls-port", str(self.tls),
                "--tcp-ports", self.tcp_range, "--state-dir", str(self.state), "--token", TOKEN]
        self.log = open(self.state.parent / "server.log", "a")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=self.log)
        wait_for(self._listening, 30, "quorvane-server to listen")

    def _listening(self):
        assert self.proc.poll() is None, (self.state.parent / "server.log").read_text()
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", self.tunnel)) == 0

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)

    @property
    def ca(self):
        return str(self.state / "ca.pem")


class Handler(http.server.BaseHTTPRequestHandler):
    """GET /blob/<bytes>/<seed> sends blob(bytes, seed); POST /echo returns the body."""
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        parts = self.path.split("/")
        if len(parts) != 4:  # the client's readiness probe asks for "/"
            self._send(b"ok")
            return
        self._send(blob(int(parts[2]), int(parts[3])))

    def do_POST(self):
        self._send(self.rfile.read(int(self.headers["Content-Length"])))

    def _send(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class EchoHandler(socketserver.BaseRequestHandler):
    def handle(self):
        while data := self.request.recv(65536):
            self.request.sendall(data)


class ThreadingServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 512


def serve(handler, port=0):
    srv = ThreadingServer(("127.0.0.1", port), handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


class Client:
    def __init__(self, env, kind, port, name, out):
        self.out = out
        with open(out, "w") as f:
            self.proc = subprocess.Popen([str(CLIENT), kind, str(port), "-d", name, "--token", TOKEN],
                                         env=env, stdout=f, stderr=subprocess.STDOUT)

    def text(self):
        with open(self.out, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_text(self, needle, limit=30):
        wait_for(lambda: needle in self.text() or self.proc.poll() is not None, limit, repr(needle))
        assert needle in self.text(), self.text()

    def public_url(self):
        self.wait_text("Forwarding:")
        return re.search(r"Forwarding:\s+(\S+)", self.text()).group(1)


@pytest.fixture
def world(tmp_path, clean_env):
    if not SERVER.exists():
        pytest.fail("quorvane-server is not built")
    with contextlib.ExitStack() as cleanup:
        # Each stop is registered before its start, so a start that fails part-way (a busy port,
        # a server that never listens) still leaves no process behind.
        clients = []
        cleanup.callback(lambda: [stop(c.proc) for c in clients])
        server = Server(tmp_path / "state")
        cleanup.callback(lambda: server.proc is not None and stop(server.proc))
        server.start()
        forwarder = Forwarder(server.api)
        cleanup.callback(forwarder.stop)
        forwarder.start()
        web, echo = serve(Handler), serve(EchoHandler)
        cleanup.callback(web.shutdown)
        cleanup.callback(echo.shutdown)
        clean_env.update(QUORVANE_ENV="development", SSL_CERT_FILE=server.ca)

        class World:
            pass

        w = World()
        w.server, w.forwarder, w.env, w.tmp = server, forwarder, clean_env, tmp_path
        w.web_port, w.echo_port = web.server_address[1], echo.server_address[1]

        def client(kind, port, name):
            c = Client(clean_env, kind, port, name, tmp_path / f"client-{len(clients)}.out")
            clients.append(c)
            return c

        w.client = client
        yield w
