#!/bin/sh
# Start-up time of the client as a whole process: `quorvane --version` and `quorvane --help`
# against /bin/true. Target: each median at most 1.5 x the median of /bin/true plus 2 ms.
# Usage: bench/cli/startup.sh [build-dir]   (default: build)
set -eu
cd "$(dirname "$0")/../.."
client="${1:-build}/quorvane"
[ -x "$client" ] || { echo "no client at $client; build it first" >&2; exit 2; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
hyperfine --shell=none --warmup 20 --min-runs 300 --export-json "$out" \
  --command-name true /bin/true \
  --command-name version "$client --version" \
  --command-name help "$client --help" >/dev/null
python3 - "$out" <<'PY'
import json
import sys

results = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
base = results.pop("true")
limit = 1.5 * base + 0.002
print(f"true     median {base * 1e3:7.3f} ms")
failed = False
for name, median in results.items():
    ok = median <= limit
    failed |= not ok
    print(f"{name:8} median {median * 1e3:7.3f} ms  (limit {limit * 1e3:.3f} ms)  {'ok' if ok else 'TOO SLOW'}")
sys.exit(1 if failed else 0)
PY
