"""Tunnels end to end: quorvane-server on loopback, local HTTP and TCP services, and the client
with a temporary HOME. Visitors are curl, raw sockets and openssl s_client; every byte is checked."""
import re
import socket
import subprocess
import threading

from tunnel_world import MIB, EchoHandler, blob, free_port, serve, stop, world  # noqa: F401 (fixture)


def http_get(host, port, path, limit=30):
    """One HTTP/1.0 GET on a raw socket; returns the body."""
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as s:
        s.sendall(f"GET {path} HTTP/1.0\r\nHost: {host}\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.") and b" 200 " in head.split(b"\r\n")[0], head
    return body


def test_http_tunnel_carries_mib_both_ways_and_200_parallel_visitors(world):
    url = world.client("http", world.web_port, "webapp").public_url()
    host = url.split("://")[1]
    down = subprocess.run(["curl", "-sS", "--max-time", "60", f"{url}/blob/{6 * MIB}/1"],
                          capture_output=True, timeout=90)
    assert down.returncode == 0, down.stderr
    assert down.stdout == blob(6 * MIB, 1)

    payload = blob(5 * MIB + 3, 2)
    up_file = world.tmp / "upload"
    up_file.write_bytes(payload)
    up = subprocess.run(["curl", "-sS", "--max-time", "60", "--data-binary", f"@{up_file}",
                         "-H", "Content-Type: application/octet-stream", f"{url}/echo"],
                        capture_output=True, timeout=90)
    assert up.returncode == 0, up.stderr
    assert up.stdout == payload

    results = [None] * 200

    def visit(i):
        try:
            results[i] = http_get(host, world.server.http, f"/blob/{20000 + i}/{i}") == blob(20000 + i, i)
        except OSError as e:
            results[i] = e

    threads = [threading.Thread(target=visit, args=(i,)) for i in range(200)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert results == [True] * 200


def test_tcp_tunnel_echoes_raw_bytes_unchanged(world):
    url = world.client("tcp", world.echo_port, "rawtcp").public_url()
    port = int(url.rsplit(":", 1)[1])
    payload = blob(4 * MIB, 3)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        sender = threading.Thread(target=s.sendall, args=(payload,))
        sender.start()
        got = bytearray()
        while len(got) < len(payload):
            chunk = s.recv(65536)
            assert chunk, f"closed after {len(got)} bytes"
            got += chunk
        sender.join(timeout=30)
    assert bytes(got) == payload


def test_tls_tunnel_serves_openssl_s_client(world):
    url = world.client("tls", world.web_port, "tlsapp").public_url()
    host = url.split("://")[1].split(":")[0]
    body = blob(3 * MIB, 4)
    request = (f"POST /echo HTTP/1.0\r\nHost: {host}\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
    run = subprocess.run(["openssl", "s_client", "-quiet", "-connect", f"127.0.0.1:{world.server.tls}",
                          "-servername", host, "-CAfile", world.server.ca, "-verify_return_error"],
                         input=request, capture_output=True, timeout=60)
    head, _, got = run.stdout.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.") and b" 200 " in head.split(b"\r\n")[0], run.stderr[-500:]
    assert got == body


def test_local_service_down_then_up(world):
    port = free_port()
    client = world.client("tcp", port, "lateservice")
    public = int(client.public_url().rsplit(":", 1)[1])
    for _ in range(2):
        with socket.create_connection(("127.0.0.1", public), timeout=10) as s:
            s.settimeout(10)
            assert s.recv(1) == b""  # accepted, then closed: nothing listens locally
    late = serve(EchoHandler, port)
    try:
        with socket.create_connection(("127.0.0.1", public), timeout=10) as s:
            s.sendall(b"ping")
            assert s.recv(4) == b"ping"
    finally:
        late.shutdown()
    assert client.proc.poll() is None


def test_server_killed_and_restarted_client_reconnects(world):
    client = world.client("http", world.web_port, "survivor")
    url = client.public_url()
    host = url.split("://")[1]
    assert http_get(host, world.server.http, "/blob/100/7") == blob(100, 7)
    # A drop is handled once the readiness notice of the first connection has ended.
    client.wait_text("Network ready")
    world.server.kill()
    client.wait_text("Reconnecting in 1s (attempt 1/20)...")
    assert "Disconnected (tunnel closed: " in client.text()
    world.server.start()
    client.wait_text("✓ Reconnected", limit=60)
    assert http_get(host, world.server.http, "/blob/5000/8") == blob(5000, 8)
    assert client.proc.poll() is None


def test_cache_fallback_and_handshake_refusal_when_the_api_is_down(world):
    first = world.client("http", world.web_port, "cached")
    first.public_url()
    stop(first.proc)
    world.forwarder.stop()  # the API is down; the tunnel server is still up

    again = world.client("http", world.web_port, "cached")
    url = again.public_url()
    text = again.text()
    assert "⚠ Cannot reach server (cannot reach https://localhost:8787/tunnels/assign: " in text
    assert re.search(r"Using cached session — subdomain: cached-\S+\n", text)
    assert http_get(url.split("://")[1], world.server.http, "/blob/64/9") == blob(64, 9)
    stop(again.proc)

    # The cached http assignment offered for a tcp tunnel: the server refuses in the handshake.
    refused = world.client("tcp", world.echo_port, "cached")
    assert refused.proc.wait(timeout=30) == 1
    assert re.search(r'subdomain "cached-\S+" is assigned as a http tunnel', refused.text())
    assert "Reconnecting" not in refused.text()
