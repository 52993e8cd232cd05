"""Drives the tunnel benchmark: starts nginx, iperf3, quorvane-server, two tcp tunnels of the
client and an OpenSSH reverse tunnel, then measures the three paths side by side, interleaved,
over several rounds, and prints every figure with its median and min-max."""
import json
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1])
ROUNDS = int(sys.argv[2])
API_PORT = 8787  # the development profile's API address
TOKEN = "bench-token"
WRK_SECONDS = os.environ.get("WRK_SECONDS", "5")
IDLE_COUNTS = [int(n) for n in os.environ.get("IDLE_COUNTS", "5000,10000").split(",")]
IDLE_HOLD = float(os.environ.get("IDLE_HOLD", "3"))
# A subset for quick checks while tuning, e.g. FIGURES=iperf,curl; the default measures all.
FIGURES = set(os.environ.get("FIGURES", "iperf,curl,keepalive,close,latency,idle").split(","))

work = tempfile.mkdtemp(prefix="quorvane-bench-")
procs = []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(args, name, **kw):
    log = open(os.path.join(work, name + ".log"), "w")
    p = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, **kw)
    procs.append(p)
    return p


def wait_port(port, limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise SystemExit(f"nothing listens on {port} after {limit}s")


def wait_text(path, pattern, limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        m = re.search(pattern, open(path, errors="replace").read())
        if m:
            return m
        time.sleep(0.05)
    raise SystemExit(f"{pattern!r} not in {path}:\n" + open(path, errors="replace").read()[-2000:])


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tree_cpu_seconds(pid):
    """CPU of a process and its live descendants (sshd serves each session in a child)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                ppid = int(open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(ppid, []).append(int(entry))
    total, todo = 0.0, [pid]
    while todo:
        p = todo.pop()
        try:
            total += cpu_seconds(p)
        except OSError:
            pass
        todo.extend(children.get(p, []))
    return total


def rss_bytes(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


runs = {}  # tunnel name -> (client process, local port, environment)


def start_client(name, env=None, local=None):
    """(public port, pid) of a new client process for tunnel `name`; replaces the running one."""
    if local is None:
        old, local, env = runs[name]
        old.terminate()
        old.wait(timeout=10)
    log = f"client-{name}-{len(procs)}"
    p = start([f"{BUILD}/quorvane", "tcp", str(local), "-d", f"bench{name}", "--token", TOKEN],
              log, env=env)
    runs[name] = (p, local, env)
    m = wait_text(f"{work}/{log}.log", r"Forwarding:\s+tcp://[^:\s]+:(\d+)")
    wait_port(int(m.group(1)))
    return int(m.group(1)), p.pid


def setup():
    www = os.path.join(work, "www")
    os.makedirs(www)
    with open(os.path.join(www, "1k"), "wb") as f:
        f.write(os.urandom(1024))
    with open(os.path.join(www, "100m"), "wb") as f:
        for _ in range(100):
            f.write(os.urandom(1024 * 1024))
    ports = {k: free_port() for k in ("nginx", "iperf", "tunnel", "http", "tls", "sshd",
                                      "ssh_web", "ssh_iperf", "api")}
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1; worker_rlimit_nofile 65536; pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 40000; }}
http {{ access_log off; keepalive_timeout 300s; keepalive_requests 1000000;
  client_body_temp_path {work}; proxy_temp_path {work}; fastcgi_temp_path {work};
  uwsgi_temp_path {work}; scgi_temp_path {work};
  server {{ listen 127.0.0.1:{ports['nginx']} backlog=16384; root {www}; }} }}
""")
    start(["nginx", "-c", conf, "-g", "daemon off;"], "nginx")
    start(["iperf3", "-s", "-p", str(ports["iperf"])], "iperf3")
    wait_port(ports["nginx"])
    wait_port(ports["iperf"])

    tcp = free_port()
    server = start([f"{BUILD}/quorvane-server", "--api-port", str(API_PORT), "--tunnel-port",
           str(ports["tunnel"]), "--http-port", str(ports["http"]), "--tls-port", str(ports["tls"]),
           "--tcp-ports", f"{tcp}-{tcp + 4}", "--state-dir", f"{work}/state", "--token", TOKEN],
          "server")
    wait_port(ports["tunnel"])
    env = dict(os.environ, HOME=f"{work}/home", QUORVANE_ENV="development",
               SSL_CERT_FILE=f"{work}/state/ca.pem")
    os.makedirs(env["HOME"])
    tunnels = {name: start_client(name, env, local)
               for name, local in (("web", ports["nginx"]), ("iperf", ports["iperf"]))}

    # OpenSSH: an sshd on loopback with its own host key, and a client key for root.
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{work}/host_key"], check=True)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{work}/user_key"], check=True)
    shutil.copy(f"{work}/user_key.pub", f"{work}/authorized_keys")
    os.makedirs("/run/sshd", exist_ok=True)
    with open(f"{work}/sshd_config", "w") as f:
        f.write(f"""Port {ports['sshd']}
ListenAddress 127.0.0.1
HostKey {work}/host_key
AuthorizedKeysFile {work}/authorized_keys
PermitRootLogin prohibit-password
StrictModes no
PasswordAuthentication no
UsePAM no
Ciphers aes128-gcm@openssh.com
PidFile {work}/sshd.pid
MaxStartups 100
""")
    sshd = start(["/usr/sbin/sshd", "-D", "-e", "-f", f"{work}/sshd_config"], "sshd")
    wait_port(ports["sshd"])
    ssh = start(["ssh", "-N", "-p", str(ports["sshd"]), "-i", f"{work}/user_key",
                 "-c", "aes128-gcm@openssh.com", "-o", "StrictHostKeyChecking=no",
                 "-o", "UserKnownHostsFile=/dev/null", "-o", "ExitOnForwardFailure=yes",
                 "-R", f"{ports['ssh_web']}:127.0.0.1:{ports['nginx']}",
                 "-R", f"{ports['ssh_iperf']}:127.0.0.1:{ports['iperf']}", "root@127.0.0.1"], "ssh")
    wait_port(ports["ssh_web"])
    wait_port(ports["ssh_iperf"])
    return {
        "direct": {"web": ports["nginx"], "iperf": ports["iperf"], "pid": None},
        "tunnel": {"web": tunnels["web"][0], "iperf": tunnels["iperf"][0],
                   "pid": tunnels["web"][1], "iperf_pid": tunnels["iperf"][1],
                   "server_pid": server.pid},
        "openssh": {"web": ports["ssh_web"], "iperf": ports["ssh_iperf"], "pid": ssh.pid,
                    "iperf_pid": ssh.pid, "server_pid": sshd.pid},
    }


def iperf(path):
    pid = path.get("iperf_pid")
    server = path.get("server_pid")
    before = cpu_seconds(pid) if pid else 0
    server_before = tree_cpu_seconds(server) if server else 0
    out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(path["iperf"]), "-R", "-t", "10",
                          "-J"], capture_output=True, text=True, timeout=60).stdout
    end = json.loads(out)["end"]["sum_received"]
    cpu = (cpu_seconds(pid) - before) if pid else None
    server_cpu = (tree_cpu_seconds(server) - server_before) if server else None
    gib = end["bytes"] / 2**30
    per_gib = [c / gib if c is not None else None for c in (cpu, server_cpu)]
    return end["bits_per_second"] / 8 / 2**20, per_gib


def curl_big(path):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}",
                          f"http://127.0.0.1:{path['web']}/100m"], capture_output=True, text=True,
                         timeout=120).stdout.split()
    assert int(float(out[1])) == 100 * 2**20, out
    return float(out[0]) / 2**20


def wrk(path, connections, extra=()):
    out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{WRK_SECONDS}s", "--latency", *extra,
                          f"http://127.0.0.1:{path['web']}/1k"], capture_output=True, text=True,
                         timeout=120).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))

    def pct(p):
        m = re.search(rf"\s{p}%\s+([\d.]+)(us|ms|s)", out)
        return float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]

    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: .*", out)
    return rps, pct(50), pct(99), errors.group(0) if errors else ""


def request(sock):
    sock.sendall(b"GET /1k HTTP/1.1\r\nHost: bench\r\n\r\n")


def idle(path, n):
    """Opens n visitor connections, each answered, holds them, then asks each again."""
    pid = path["pid"]
    rss0 = rss_bytes(pid) if pid else 0
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", path["web"]), timeout=30)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        socks.append(s)

    def round_trip():
        for s in socks:
            request(s)
        served = 0
        sel = selectors.DefaultSelector()
        pending = {}
        for s in socks:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
            pending[s] = b""
        deadline = time.monotonic() + 120
        while pending and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=1):
                s = key.fileobj
                try:
                    data = s.recv(65536)
                except BlockingIOError:
                    continue
                pending[s] += data
                head, sep, body = pending[s].partition(b"\r\n\r\n")
                if not data or (sep and len(body) >= 1024):
                    served += 1 if sep and len(body) >= 1024 else 0
                    sel.unregister(s)
                    del pending[s]
        sel.close()
        for s in socks:
            s.setblocking(True)
        return served

    before = round_trip()
    time.sleep(IDLE_HOLD)
    rss1 = rss_bytes(pid) if pid else 0
    after = round_trip()
    for s in socks:
        s.close()
    per_conn = (rss1 - rss0) / n / 1024 if pid else None
    return before, after, per_conn


def fmt(values, unit=""):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    return f"{statistics.median(values):.2f}{unit} [{min(values):.2f}-{max(values):.2f}]"


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    paths = setup()
    names = list(paths)
    results = {name: {} for name in names}

    def add(name, key, value):
        results[name].setdefault(key, []).append(value)

    for r in range(ROUNDS):
        print(f"round {r + 1}/{ROUNDS}", file=sys.stderr, flush=True)
        if "iperf" in FIGURES:
            for name in names:
                mibs, cpu = iperf(paths[name])
                add(name, "iperf3 -R MiB/s", mibs)
                add(name, "client CPU s/GiB", cpu[0])
                add(name, "server CPU s/GiB", cpu[1])
        if "curl" in FIGURES:
            for name in names:
                add(name, "curl 100 MiB MiB/s", curl_big(paths[name]))
        if "keepalive" in FIGURES:
            for name in names:
                add(name, "keep-alive req/s (c64)", wrk(paths[name], 64)[0])
        if "close" in FIGURES:
            for name in names:
                add(name, "Connection: close req/s (c64)",
                    wrk(paths[name], 64, ("-H", "Connection: close"))[0])
        if "latency" in FIGURES:
            for name in names:
                _, p50, p99, _ = wrk(paths[name], 8)
                add(name, "latency p50 ms (c8)", p50)
                add(name, "latency p99 ms (c8)", p99)
    # The idle holds come after every other round: the OpenSSH tunnel does not recover fully from
    # 10,000 channels, and the figures above must not depend on what an earlier hold left behind.
    for r in range(ROUNDS if "idle" in FIGURES else 0):
        print(f"idle round {r + 1}/{ROUNDS}", file=sys.stderr, flush=True)
        for n in IDLE_COUNTS:
            # A fresh client each time: freed memory stays with the allocator, so a process
            # that already held n connections would show almost no growth.
            paths["tunnel"]["web"], paths["tunnel"]["pid"] = start_client("web")
            for name in names:
                before, after, per_conn = idle(paths[name], n)
                add(name, f"idle {n}: served before+after of {2 * n}", before + after)
                add(name, f"idle {n}: client KiB/conn", per_conn)
                time.sleep(2)  # let the closed connections drain before the next path

    keys = list(results["direct"])
    width = max(len(k) for k in keys)
    print(f"\n{'figure (median [min-max] over ' + str(ROUNDS) + ' rounds)':<{width}}  " +
          "  ".join(f"{n:>26}" for n in names))
    for k in keys:
        print(f"{k:<{width}}  " + "  ".join(f"{fmt(results[n].get(k, [])):>26}" for n in names))
    print("\nratios tunnel/openssh and tunnel/direct (per-round medians):")
    for k in keys:
        t, o, d = (results[n].get(k, []) for n in names[1:] + names[:1])
        t = [v for v in t if v is not None]
        o = [v for v in o if v is not None]
        d = [v for v in d if v is not None]
        if t and o and statistics.median(o):
            line = f"  {k}: tunnel/openssh {statistics.median(t) / statistics.median(o):.2f}x"
            if d and statistics.median(d):
                line += f", tunnel/direct {statistics.median(t) / statistics.median(d):.2f}x"
            print(line)
    with open(os.path.join(work, "results.json"), "w") as f:
        json.dump(results, f, indent=2)
    print(f"\nraw figures: {work}/results.json", file=sys.stderr)


try:
    main()
finally:
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
    for p in procs:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
    shutil.rmtree(os.path.join(work, "www"), ignore_errors=True)  # the 100 MiB file
