#!/usr/bin/env bash
# Runs every benchmark of the client and prints one line per figure, each
# against a peer measured in the same run. Everything runs on loopback, each
# benchmark within a time limit, and every server it starts is stopped.
#
#   bench/run.sh [path/to/rescheck]
#
# The binary comes from the argument, else RESCHECK_BIN, else build/rescheck
# in the repository this script belongs to (found from the script's place, as
# the tests find it); json_bench and socket_floor_bench from bench/ beside it
# (or JSON_BENCH and SOCKET_FLOOR_BENCH).
# build/ is where the build and test scripts build (RelWithDebInfo); for the
# figures the README quotes, build them optimised in a directory of your own
# and name the binary, e.g.
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build-bench
#   bench/run.sh build-bench/rescheck
# ROUNDS (default 3) sets how many times each figure is taken; the best counts.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
bin="$(realpath -m "${1:-${RESCHECK_BIN:-$root/build/rescheck}}")"
json_bench="${JSON_BENCH:-$(dirname "$bin")/bench/json_bench}"
rounds="${ROUNDS:-3}"

if [ ! -x "$bin" ]; then
  echo "run.sh: no client binary at $bin" >&2
  exit 1
fi
# Ten thousand lookups in flight need as many sockets; the client raises its
# own soft limit to the hard one, and so do we for everything started here.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'); open-file limit $(ulimit -n)"
echo "client: $bin"

status=0
for bench in lookups probe inflight echo; do
  if ! timeout -k 10 600 /usr/bin/python3 "$here/bench.py" "$bench" --bin "$bin" --rounds "$rounds"; then
    echo "$bench: FAILED (see the messages above)"
    status=1
  fi
done

if [ -x "$json_bench" ]; then
  if out="$(timeout -k 10 600 "$json_bench")"; then
    ours="$(sed -n 's/^envelope reader: *//p' <<<"$out")"
    boost="$(sed -n 's/^boost::json::parse: *//p' <<<"$out")"
    ratio="$(sed -n 's/^ratio (ours \/ Boost): *//p' <<<"$out")"
    pieces="$(head -n1 <<<"$out")"
    echo "json reader: $ours, boost::json::parse $boost, ratio $ratio [$pieces]"
  else
    echo "json reader: FAILED"
    status=1
  fi
else
  echo "json reader: not built ($json_bench is missing)"
  status=1
fi
exit $status
