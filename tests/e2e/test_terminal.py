"""What a real terminal shows for an http tunnel: the client runs in a tmux pane and the pane is
read back with its colours. The QR code is rebuilt from the captured backgrounds and decoded with
zbarimg; the spinner must be rewritten in place and leave nothing behind once the ready line
replaces it."""
import os
import re
import shutil
import subprocess
import threading
import time
import uuid

import pytest
from PIL import Image

from conftest import CLIENT
from tunnel_world import TOKEN, Handler, serve, world  # noqa: F401 (fixture)

FRAMES = "⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏"
SPINNER_TEXT = "  Still tuning network... try your URL now"
SGR = re.compile(r"\x1b\[([0-9;]*)m")
DARK, LIGHT = "40", "47"
PROBE_HOLD_LIMIT = 20  # seconds; bounds the hold should the test fail before opening the gate


class GatedHandler(Handler):
    """Holds the answer to "/" (the readiness probe) until `gate` opens, so the spinner turns for
    as long as the test looks at it; every other path is served at once."""
    gate = threading.Event()

    def do_GET(self):
        if self.path == "/":
            self.gate.wait(PROBE_HOLD_LIMIT)
        super().do_GET()


class Pane:
    """One tmux server on its own socket with one 100x60 pane running a command."""

    def __init__(self, tmp, env, command):
        self.socket = f"qv-e2e-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        conf = tmp / "tmux.conf"
        conf.write_text("set -g remain-on-exit on\n")  # keep the output if the client exits
        env = {k: v for k, v in env.items() if k != "TMUX"}
        self._tmux("-f", str(conf), "new-session", "-d", "-x", "100", "-y", "60", *command, env=env)
        self.pid, self.path = self._tmux("display-message", "-p", "#{pane_pid} #{socket_path}").split()
        self.pid = int(self.pid)

    def _tmux(self, *args, env=None):
        run = subprocess.run(["tmux", "-L", self.socket, *args], env=env, capture_output=True,
                             text=True, timeout=10)
        assert run.returncode == 0, run.stderr
        return run.stdout

    def capture(self):
        """The visible screen as lines with tmux's colour sequences; -N keeps trailing coloured cells."""
        return self._tmux("capture-pane", "-p", "-e", "-N").split("\n")

    def wait_for(self, predicate, what, limit=30):
        """Captures until `predicate` holds for the screen's plain lines; returns that capture."""
        deadline = time.monotonic() + limit
        while True:
            screen = self.capture()
            text = [plain(line) for line in screen]
            if predicate(text):
                return screen
            if time.monotonic() > deadline:
                pytest.fail(f"timed out after {limit}s waiting for {what}; screen:\n" + "\n".join(text))
            time.sleep(0.05)

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True, timeout=10)
        deadline = time.monotonic() + 10
        while _alive(self.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        if _alive(self.pid):
            os.kill(self.pid, 9)
        if os.path.exists(self.path):  # the server leaves its socket file behind
            os.unlink(self.path)


def _alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def plain(line):
    return SGR.sub("", line).rstrip()


def backgrounds(lines):
    """Per line, the background of each character cell: "40", "47", another code or None.
    tmux sends a colour only when it changes, so the colour carries across cells and lines."""
    current, result = None, []
    for line in lines:
        cells, pos = [], 0
        for m in SGR.finditer(line):
            cells += [current] * len(line[pos:m.start()])
            current = _apply(current, m.group(1))
            pos = m.end()
        cells += [current] * len(line[pos:])
        result.append(cells)
    return result


def _apply(background, params):
    codes = [int(p) if p else 0 for p in params.split(";")]
    i = 0
    while i < len(codes):
        code = codes[i]
        if code in (0, 49):
            background = None
        elif 40 <= code <= 47 or 100 <= code <= 107:
            background = str(code)
        elif code in (38, 48):  # extended colour: skip its arguments
            if code == 48:
                background = "extended"
            i += 2 if codes[i + 1:i + 2] == [5] else 4
        i += 1
    return background


def qr_matrix(lines):
    """The modules of the one coloured block on screen, two columns each; true is dark."""
    rows = []
    for cells in backgrounds(lines):
        coloured = [c for c in cells if c is not None]
        if not coloured:
            continue
        assert cells[:len(coloured)] == coloured, "QR line does not start at column 0"
        assert set(coloured) <= {DARK, LIGHT}, set(coloured)
        assert len(coloured) % 2 == 0 and coloured[0::2] == coloured[1::2], "half a module"
        rows.append([c == DARK for c in coloured[0::2]])
    assert rows and all(len(r) == len(rows) for r in rows), "QR block is not square"
    return rows


def decode(matrix, path):
    """Renders the modules (4 px each, dark surround as on a dark terminal) and decodes them."""
    scale, margin = 4, 8
    side = len(matrix) * scale + 2 * margin
    image = Image.new("L", (side, side), 0)
    for y, row in enumerate(matrix):
        for x, dark in enumerate(row):
            if not dark:
                left, top = margin + x * scale, margin + y * scale
                image.paste(255, (left, top, left + scale, top + scale))
    image.save(path)
    run = subprocess.run(["zbarimg", "-q", "--raw", str(path)], capture_output=True, text=True,
                         timeout=30)
    assert run.returncode == 0, f"zbarimg could not decode {path}"
    return run.stdout.rstrip("\n")


def spinner_rows(text):
    return [(i, line) for i, line in enumerate(text) if any(f in line for f in FRAMES)]


def test_banner_qr_and_spinner_in_a_real_terminal(world, tmp_path):
    for tool in ("tmux", "zbarimg"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    GatedHandler.gate.clear()
    web = serve(GatedHandler)
    port = web.server_address[1]
    pane = Pane(tmp_path, world.env,
                [str(CLIENT), "http", str(port), "-d", "screen", "--token", TOKEN])
    try:
        screen = pane.wait_for(spinner_rows, "the spinner")
        text = [plain(line) for line in screen]
        url = re.search(r"Forwarding:  (http://\S+) → localhost:(\d+)$", "\n".join(text), re.M)
        assert url and url.group(2) == str(port), "\n".join(text)
        url = url.group(1)

        matrix = qr_matrix(screen)
        assert decode(matrix, tmp_path / "qr.png") == url
        width = len(matrix) * 2
        url_line = next(line for line in text if line.endswith(f"quorvane   {url}"))
        assert url_line == " " * (max(0, (width - len(url) - 15) // 2) + 2) + f"quorvane   {url}"
        assert any(line.strip() == f"localhost:{port}     ctrl+c to stop" for line in text)
        assert any(line.strip().startswith("support: ") for line in text)

        # Several frames while the probe is held: always one line, always the same row.
        seen_rows, seen_frames = set(), set()
        for _ in range(6):
            rows = spinner_rows([plain(line) for line in pane.capture()])
            assert len(rows) == 1, rows
            row, line = rows[0]
            assert line[0] in FRAMES and line[1:] == SPINNER_TEXT, line
            seen_rows.add(row)
            seen_frames.add(line[0])
            time.sleep(0.13)
        assert len(seen_rows) == 1 and len(seen_frames) >= 2, (seen_rows, seen_frames)
        (spinner_row,) = seen_rows

        GatedHandler.gate.set()
        screen = pane.wait_for(lambda t: any("Network ready" in line for line in t), "the ready line")
        text = [plain(line) for line in screen]
        assert text[spinner_row] == f"✓  Network ready — {url} should work everywhere now."
        assert not spinner_rows(text), spinner_rows(text)
        assert not any("try your URL now" in line for line in text)
        assert all(line == "" for line in text[spinner_row + 1:])
    finally:
        GatedHandler.gate.set()
        pane.close()
        web.shutdown()
