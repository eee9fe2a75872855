"""Runs the client's main job against local servers: a check server over TLS
(trusted through a test CA made for this run) that prepares a suite and asks
for lookups, and a DNS resolver on loopback that answers them.

    python3 demo.py [extra client options]
"""

import os
import subprocess
import sys

import dnsresponder as dns
from checkserver import CheckServer
from harness import BIN, TestCA, clean_env
from wsserver import WsServer

NAMES = {
    "www.demo.test.": dns.respond(dns.A("192.0.2.10")),
    "alias.demo.test.": dns.respond(dns.CNAME("www.demo.test."), dns.A("192.0.2.10")),
    "v6only.demo.test.": dns.by_type(a=dns.respond(), aaaa=dns.respond(dns.AAAA("2001:db8::10"))),
    "missing.demo.test.": dns.respond(rcode=dns.RCODES["NXDOMAIN"]),
}


def main():
    ca = TestCA()
    server = CheckServer(lookups=[n.rstrip(".") for n in NAMES])
    with dns.DnsResponder(dns.by_name(NAMES)) as resolver, \
            WsServer(server.handle, tls=(ca.cert_file, ca.key_file), timeout=15) as ws:
        cmd = [BIN, "-addr", "localhost", "-port", str(ws.port), "-suite", "basic",
               "-res", resolver.addr, "-done"] + sys.argv[1:]
        print("$ rescheck " + " ".join(cmd[1:]), file=sys.stderr)
        status = subprocess.run(cmd, env=clean_env(SSL_CERT_FILE=ca.ca_file), timeout=60).returncode
    print(f"exit status {status}", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
