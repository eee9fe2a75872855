#!/usr/bin/env bash
# Installs what is missing, builds, and runs the client's main job against local
# servers: a check server over TLS that prepares a suite and asks for lookups,
# and a DNS resolver on loopback that answers them. Extra arguments go to the client.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh"
cd "$root/tests/integration"
RESCHECK_BIN="${BUILD_DIR:-$root/build}/rescheck" exec /usr/bin/python3 demo.py "$@"
