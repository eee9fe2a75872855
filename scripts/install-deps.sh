#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need,
# and gives the machine's host name a loopback address when it has none.
# Idempotent: when everything is present it prints nothing and touches nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config g++ clang-14 libclang-rt-14-dev llvm-14
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev openssl ca-certificates libcurl4-openssl-dev curl libldns-dev ldnsutils libicu-dev zlib1g-dev
  libgtest-dev libgmock-dev python3 netbase
  nginx unbound tinyproxy microsocks dante-server dnsperf
)

# The proxy tests need a host name other than localhost that resolves to
# loopback addresses only, since the client goes direct to localhost and to
# loopback addresses: they use the machine's own name, which is mapped to
# 127.0.0.1 here when it resolves to nothing at all. A name that resolves
# elsewhere is left as it is, and those tests fail saying so.
name="$(hostname)"
if [ "$name" != localhost ] && ! getent ahosts "$name" >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "install-deps: mapping $name to 127.0.0.1 in /etc/hosts" >&2
    printf '127.0.0.1\t%s\n' "$name" >>/etc/hosts
  else
    echo "install-deps: $name resolves to nothing; the proxy tests need \"127.0.0.1 $name\" in /etc/hosts" >&2
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}" >&2
# The servers among these packages are only used by the tests, which start their
# own instances on loopback ports: keep their packaged services from starting.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod +x "$policy"
  made_policy=1
fi
trap '[ $made_policy -eq 1 ] && rm -f "$policy"' EXIT
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
