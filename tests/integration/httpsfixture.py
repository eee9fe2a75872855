"""An HTTPS server for probe tests: nginx on loopback, run in the foreground
from a configuration written into a temporary directory, with the test CA's
server certificate and HTTP/2.

    with HttpsFixture() as web:
        name = f"localhost:{web.port}"          # what a lookup would carry

Paths served on `port` (TLS, HTTP/2 offered):
    /ok.json                  200
    /s404/ok.json, /s500/ok.json, /s503/ok.json   that status
    /r/N/ok.json              302 to /r/N-1/ok.json (a relative Location), for
                              N up to 20; /r/0/ok.json answers 200
    /loop/ok.json             302 to itself, for ever
    /cNNN/ok.json             status NNN (301 302 303 307 308 300) with a
                              Location to /loop/ok.json
    /noloc/ok.json            302 without a Location header (from a small
                              backend: nginx itself always sends one)
    /emptyloc/ok.json         302 with an empty Location header
    /tohttp/ok.json           302 to http://127.0.0.1:{http_port}/ok.json
    /badloc/ok.json           302 to a Location with a blank in its host
    /badpct/ok.json           302 to a Location with a broken %-escape
    /pctloc/ok.json           302 to https://loc%61lhost:{port}/ok.json
    /pcthostloc/ok.json       302 to //127.0.0.%31:{port}/ok.json
    /dotloc/ok.json           302 to ../r/0/./ok.json
    /blankloc/ok.json         302 to "/a b/ok.json?c d#e f"
    /fragloc/ok.json          302 to "#f": the same URL again, for ever
    /fragq                    302 to "#", whatever the query: the same URL
                              again, for ever
    /qloc/ok.json             302 to "?n=1": the same path, for ever
    /netloc/ok.json           302 to //127.0.0.1:{port}/r/0/ok.json
    /slowbody/ok.json         200 with headers at once and a body that stalls
                              after ten of its thousand bytes
    /hang/ok.json             never answered: nginx passes it on to a socket
                              that accepts nothing and waits an hour
`self_signed_port` serves /ok.json with a certificate no client trusts,
`http_port` serves /ok.json over plain HTTP, `silent_port` is a listening
socket that never accepts (a TLS handshake there never finishes), and
`full_port` one whose backlog is full (a TCP connection there never stands).

With `host_name`, `named_port` serves /ok.json on the first loopback address
that name resolves to, with a certificate for that name signed by the test CA.

Every server logs one line per request to its own access log (see
`log_lines`): port, URI, status, protocol, connection serial, requests on that
connection and User-Agent, separated by tabs.

Run as a script, the fixture serves until its parent goes away or it gets
SIGTERM, after printing its ports and files as "key=value" lines and then
"ready"; with --proxy it also runs tinyproxy. Tests written in other languages
use it that way."""

import argparse
import contextlib
import http.server
import ipaddress
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import harness

REDIRECT_CHAIN = 20
SLOW_BODY_SECONDS = 120
LOG_FORMAT = "$server_port\\t$request_uri\\t$status\\t$server_protocol\\t$connection\\t" \
             "$connection_requests\\t$http_user_agent"


def _loopback_address(name):
    """The first loopback address `name` resolves to, or None."""
    try:
        infos = socket.getaddrinfo(name, None, type=socket.SOCK_STREAM)
    except OSError:
        return None
    for info in infos:
        addr = info[4][0]
        if ipaddress.ip_address(addr).is_loopback:
            return addr
    return None


def _sign_for_name(ca, name, directory):
    """A key and certificate for `name`, signed by the test CA."""
    ca_dir = os.path.dirname(ca.ca_file)
    key = os.path.join(directory, "named.key")
    csr = os.path.join(directory, "named.csr")
    cert = os.path.join(directory, "named.pem")
    ext = os.path.join(directory, "named.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{name}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    quiet = {"check": True, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", csr, "-subj", f"/CN={name}"], **quiet)
    # The serial comes from -CAcreateserial in the CA's directory, which the
    # server certificate started; a fresh random one keeps both valid.
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca.ca_file,
                    "-CAkey", os.path.join(ca_dir, "ca.key"), "-set_serial",
                    str(int.from_bytes(os.urandom(8), "big")), "-out", cert, "-days", "2",
                    "-extfile", ext], **quiet)
    return cert, key


class _Backend(http.server.BaseHTTPRequestHandler):
    """Answers what nginx cannot produce by itself: a redirect status
    without any Location header, and a body that stops halfway."""

    def do_GET(self):
        if self.path.startswith("/slowbody/"):
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"{" * 10)
            self.wfile.flush()
            time.sleep(SLOW_BODY_SECONDS)
            return
        self.send_response(302)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class _ServerSet:
    """Servers that run from a temporary directory of their own; leaving the
    with-block stops them and removes the directory, also when starting fails."""

    _tmp = None
    _stack = None

    def _open(self, start):
        self._tmp = harness.TempDir()
        self._stack = contextlib.ExitStack()
        try:
            start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self._stack is not None:
            self._stack.close()
            self._stack = None
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None


class HttpsFixture(_ServerSet):
    def __init__(self, ca=None, host_name=None):
        self.ca = ca or harness.TestCA.shared()
        self.host_name = host_name

    # Every server gets its own access log, named after it.
    def log_file(self, server):
        return self._tmp.file(f"{server}.log")

    def log_lines(self, server):
        """The access log of one server ("main", "self_signed", "http",
        "named") as lists of fields, one per request so far."""
        with contextlib.suppress(FileNotFoundError):
            with open(self.log_file(server)) as f:
                return [line.rstrip("\n").split("\t") for line in f if line.strip()]
        return []

    def __enter__(self):
        return self._open(self._start)

    def _start(self):
        self._backend = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Backend)
        self._backend.daemon_threads = True
        self._stack.callback(self._backend.server_close)
        self._stack.callback(self._backend.shutdown)
        threading.Thread(target=self._backend.serve_forever, daemon=True).start()

        self._silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._stack.callback(self._silent.close)
        self._silent.bind(("127.0.0.1", 0))
        self._silent.listen(128)
        self.silent_port = self._silent.getsockname()[1]
        # A backlog of one, taken by a connection of our own: connecting to
        # full_port then waits for ever.
        self._full = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._stack.callback(self._full.close)
        self._full.bind(("127.0.0.1", 0))
        self._full.listen(0)
        self.full_port = self._full.getsockname()[1]
        self._stack.callback(socket.create_connection(("127.0.0.1", self.full_port), timeout=5).close)

        self.port = harness.free_port()
        self.self_signed_port = harness.free_port()
        self.http_port = harness.free_port()
        self.named_port = None
        self.named_address = None
        if self.host_name is not None:
            self.named_address = _loopback_address(self.host_name)
            if self.named_address is None:
                raise RuntimeError(f"{self.host_name} does not resolve to a loopback address")
            self.named_port = harness.free_port()

        for sub in ("tmp", "tmp/body", "tmp/proxy", "tmp/fastcgi", "tmp/uwsgi", "tmp/scgi"):
            os.mkdir(self._tmp.file(sub))
        conf = self._tmp.file("nginx.conf")
        with open(conf, "w") as f:
            f.write(self._config())
        cmd = ["nginx", "-p", self._tmp.path, "-c", conf, "-e", self._tmp.file("error.log"),
               "-g", "daemon off;"]
        self._stack.enter_context(harness.daemon(cmd))
        for port in (self.port, self.self_signed_port, self.http_port):
            harness.wait_port(port)
        if self.named_port is not None:
            harness.wait_port(self.named_port, self.named_address)

    def _config(self):
        t = self._tmp
        ca = self.ca
        chain = "\n".join(
            f"    location = /r/{n}/ok.json {{ return 302 /r/{n - 1}/ok.json; }}"
            for n in range(1, REDIRECT_CHAIN + 1))
        codes = "\n".join(
            f"    location = /c{code}/ok.json {{ return {code} /loop/ok.json; }}"
            for code in (301, 302, 303, 307, 308))
        named = ""
        if self.named_port is not None:
            cert, key = _sign_for_name(ca, self.host_name, t.path)
            addr = self.named_address
            listen = f"[{addr}]" if ":" in addr else addr
            named = f"""
  server {{
    listen {listen}:{self.named_port} ssl http2;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    access_log {self.log_file("named")} probe;
    location = /ok.json {{ return 200 '{{"ok":true}}'; }}
  }}"""
        user = "user root;\n" if os.geteuid() == 0 else ""
        return f"""{user}worker_processes 1;
pid {t.file("nginx.pid")};
error_log {t.file("error.log")} warn;
events {{ worker_connections 4096; }}
http {{
  default_type application/json;
  client_body_temp_path {t.file("tmp/body")};
  proxy_temp_path {t.file("tmp/proxy")};
  fastcgi_temp_path {t.file("tmp/fastcgi")};
  uwsgi_temp_path {t.file("tmp/uwsgi")};
  scgi_temp_path {t.file("tmp/scgi")};
  log_format probe "{LOG_FORMAT}";
  absolute_redirect off;
  keepalive_requests 10000;
  http2_max_concurrent_streams 1000;

  server {{
    listen 127.0.0.1:{self.port} ssl http2;
    ssl_certificate {ca.cert_file};
    ssl_certificate_key {ca.key_file};
    access_log {self.log_file("main")} probe;
    location = /ok.json {{ return 200 '{{"ok":true}}'; }}
    location = /s404/ok.json {{ return 404; }}
    location = /s500/ok.json {{ return 500; }}
    location = /s503/ok.json {{ return 503; }}
    location = /r/0/ok.json {{ return 200 '{{"ok":true}}'; }}
{chain}
    location = /loop/ok.json {{ return 302 /loop/ok.json; }}
{codes}
    location = /c300/ok.json {{ add_header Location /loop/ok.json always; return 300; }}
    location = /noloc/ok.json {{ proxy_pass http://127.0.0.1:{self._backend.server_port}; }}
    location = /emptyloc/ok.json {{ return 302; }}
    location = /slowbody/ok.json {{
      proxy_pass http://127.0.0.1:{self._backend.server_port};
      proxy_buffering off;
      proxy_read_timeout 1h;
    }}
    location = /tohttp/ok.json {{ return 302 http://127.0.0.1:{self.http_port}/ok.json; }}
    location = /badloc/ok.json {{ add_header Location "https://a b/ok.json" always; return 302; }}
    location = /badpct/ok.json {{ add_header Location "/x%zz/ok.json" always; return 302; }}
    location = /pctloc/ok.json {{
      add_header Location "https://loc%61lhost:{self.port}/ok.json" always; return 302;
    }}
    location = /pcthostloc/ok.json {{
      add_header Location "//127.0.0.%31:{self.port}/ok.json" always; return 302;
    }}
    location = /dotloc/ok.json {{ add_header Location "../r/0/./ok.json" always; return 302; }}
    location = /blankloc/ok.json {{ add_header Location "/a b/ok.json?c d#e f" always; return 302; }}
    location = /fragloc/ok.json {{ add_header Location "#f" always; return 302; }}
    location = /fragq {{ add_header Location "#" always; return 302; }}
    location = /qloc/ok.json {{ add_header Location "?n=1" always; return 302; }}
    location = /netloc/ok.json {{
      add_header Location "//127.0.0.1:{self.port}/r/0/ok.json" always; return 302;
    }}
    location = /hang/ok.json {{
      proxy_pass http://127.0.0.1:{self.silent_port};
      proxy_connect_timeout 1h;
      proxy_send_timeout 1h;
      proxy_read_timeout 1h;
    }}
  }}

  server {{
    listen 127.0.0.1:{self.self_signed_port} ssl http2;
    ssl_certificate {ca.self_signed_cert};
    ssl_certificate_key {ca.self_signed_key};
    access_log {self.log_file("self_signed")} probe;
    location = /ok.json {{ return 200 '{{"ok":true}}'; }}
  }}

  server {{
    listen 127.0.0.1:{self.http_port};
    access_log {self.log_file("http")} probe;
    location = /ok.json {{ return 200 '{{"ok":true}}'; }}
  }}
{named}
}}
"""


class Tinyproxy(_ServerSet):
    """tinyproxy on a loopback port, logging every CONNECT to `log_file`."""

    def __enter__(self):
        return self._open(self._start)

    def _start(self):
        # tinyproxy drops to the configured user before it opens its log.
        os.chmod(self._tmp.path, 0o777)
        self.port = harness.free_port()
        self.log_file = self._tmp.file("tinyproxy.log")
        conf = self._tmp.file("tinyproxy.conf")
        user = "User nobody\nGroup nogroup\n" if os.geteuid() == 0 else ""
        with open(conf, "w") as f:
            f.write(f"""{user}Port {self.port}
Listen 127.0.0.1
Timeout 600
LogFile "{self.log_file}"
LogLevel Connect
MaxClients 100
Allow 127.0.0.1
""")
        self._stack.enter_context(harness.daemon(["tinyproxy", "-d", "-c", conf], port=self.port))

    def log(self):
        with contextlib.suppress(FileNotFoundError):
            with open(self.log_file) as f:
                return f.read()
        return ""


def _serve():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host-name", help="also serve a certificate for this name, when it "
                        "resolves to a loopback address")
    parser.add_argument("--proxy", action="store_true", help="also run tinyproxy")
    parser.add_argument("--max-seconds", type=float, default=900,
                        help="stop after this long even if the parent is still there")
    args = parser.parse_args()

    parent = os.getppid()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with contextlib.ExitStack() as stack:
        ca = harness.TestCA()
        stack.callback(ca._dir.cleanup)
        name = args.host_name if args.host_name and _loopback_address(args.host_name) else None
        web = stack.enter_context(HttpsFixture(ca=ca, host_name=name))
        info = {
            "pid": os.getpid(),
            "ca_file": ca.ca_file,
            "port": web.port,
            "self_signed_port": web.self_signed_port,
            "http_port": web.http_port,
            "silent_port": web.silent_port,
            "full_port": web.full_port,
            "self_signed_cert": ca.self_signed_cert,
            "cert_file": ca.cert_file,
            "key_file": ca.key_file,
        }
        info.update({f"log.{s}": web.log_file(s) for s in ("main", "self_signed", "http", "named")})
        if name is not None:
            info["host_name"] = name
            info["named_port"] = web.named_port
        if args.proxy:
            proxy = stack.enter_context(Tinyproxy())
            info["proxy_port"] = proxy.port
            info["proxy_log"] = proxy.log_file
        # One "key=value" line each, then "ready": easy to read from any language.
        for key, value in info.items():
            print(f"{key}={value}")
        print("ready", flush=True)
        deadline = time.monotonic() + args.max_seconds
        while os.getppid() == parent and time.monotonic() < deadline:
            time.sleep(0.2)


if __name__ == "__main__":
    _serve()
