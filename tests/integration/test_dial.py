"""Connecting to the check server: the URL, the opening handshake on the wire,
the test of the answer, compression, TLS, proxies from the environment and the
time limit, seen through the built client."""

import ipaddress
import os
import random
import re
import socket
import subprocess
import time
import unittest

from harness import BIN, TempDir, TestCA, clean_env, daemon, finish, free_port, run_client
from wsserver import OP_CLOSE, OP_TEXT, RSV1, WsServer, accept_value, encode_frame, take_first_message

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
    VERSION = re.search(r"project\(rescheck VERSION ([0-9.]+)", f.read()).group(1)

FIRST_REQUEST = b'{"prepare":{"done":false,"total":0}}'


def args_for(host, port, *extra, tls=False):
    return ["-addr", host, "-port", str(port)] + ([] if tls else ["-no-ssl"]) + list(extra)


def loopback_alias():
    """A host name other than localhost whose addresses are all loopback ones, and
    its first IPv4 address: the client goes direct to localhost and loopback
    addresses, so only such a name makes it use a proxy while the traffic stays
    on this machine. None when the machine has no such name."""
    name = socket.gethostname()
    if name.lower() == "localhost":
        return None
    try:
        addrs = [i[4][0] for i in socket.getaddrinfo(name, None, socket.AF_INET)]
    except OSError:
        return None
    if not addrs or not all(ipaddress.ip_address(a).is_loopback for a in addrs):
        return None
    return name, addrs[0]


class DialCase(unittest.TestCase):
    def assertConnected(self, result, url, got):
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.err_lines[0], "connecting to " + url)
        self.assertFalse(any(line.startswith("dial:") for line in result.err_lines), result)
        self.assertEqual(got, [(OP_TEXT, FIRST_REQUEST)])

    def assertDialFailed(self, result, url, error_pattern):
        """Exit status 1, nothing on standard output, and exactly the two log lines."""
        self.assertEqual(result.status, 1, result)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(len(result.err_lines), 2, result)
        self.assertEqual(result.err_lines[0], "connecting to " + url)
        self.assertRegex(result.err_lines[1], "^dial:" + error_pattern + "$")


class Handshake(DialCase):
    def test_request_is_exactly_these_bytes(self):
        requests = []

        def handler(conn):
            requests.append(conn.read_request())
            conn.handshake()
            conn.recv_message()
            conn.send_close(1000)
            conn.wait_closed(5)

        with WsServer(handler) as ws:
            result = run_client(args_for("127.0.0.1", ws.port))
        self.assertEqual(result.status, 0, result)
        m = re.search(rb"\r\nSec-WebSocket-Key: ([A-Za-z0-9+/]{22}==)\r\n", requests[0])
        self.assertIsNotNone(m, requests[0])
        self.assertEqual(requests[0], (
            f"GET /ws/ HTTP/1.1\r\nHost: 127.0.0.1:{ws.port}\r\nUser-Agent: rescheck/{VERSION}\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: ").encode() + m.group(1) +
            b"\r\nSec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n\r\n")

    def test_ipv6_address_in_brackets(self):
        got = []
        with WsServer(take_first_message(got), host="::1") as ws:
            result = run_client(args_for("[::1]", ws.port))
        self.assertConnected(result, f"ws://[::1]:{ws.port}/ws/", got)
        self.assertEqual(ws.conns[0].header("Host"), f"[::1]:{ws.port}")

    def test_answers(self):
        page = "<html>a page that must not be shown</html>"

        def right(conn):
            return accept_value(conn.header("Sec-WebSocket-Key"))

        def one_char_off(conn):
            a = right(conn)
            return ("B" if a[0] == "A" else "A") + a[1:]

        ok, bad = None, "websocket: bad handshake"
        cases = [
            ("plain 101", 101, lambda c: [("Upgrade", "websocket"), ("Connection", "Upgrade"),
                                          ("Sec-WebSocket-Accept", right(c))], ok),
            ("token lists, any case", 101,
             lambda c: [("upgrade", "WebSocket"), ("CONNECTION", "keep-alive, Upgrade"),
                        ("sec-websocket-accept", right(c))], ok),
            ("status 200 with a page", 200,
             lambda c: [("Content-Type", "text/html"), ("Content-Length", str(len(page)))], bad),
            ("accept off by one character", 101,
             lambda c: [("Upgrade", "websocket"), ("Connection", "Upgrade"),
                        ("Sec-WebSocket-Accept", one_char_off(c))], bad),
            ("no Connection", 101,
             lambda c: [("Upgrade", "websocket"), ("Sec-WebSocket-Accept", right(c))], bad),
            ("Connection without upgrade", 101,
             lambda c: [("Upgrade", "websocket"), ("Connection", "keep-alive"),
                        ("Sec-WebSocket-Accept", right(c))], bad),
            ("no Upgrade", 101,
             lambda c: [("Connection", "Upgrade"), ("Sec-WebSocket-Accept", right(c))], bad),
            ("no accept", 101, lambda c: [("Upgrade", "websocket"), ("Connection", "Upgrade")], bad),
        ]
        for name, status, headers, error in cases:
            with self.subTest(name):
                got = []

                def handler(conn):
                    conn.read_request()
                    conn.handshake(status=status, headers=headers(conn),
                                   extra=page.encode() if status == 200 else b"")
                    if error is None:
                        got.append(conn.recv_message())
                        conn.send_close(1000)
                    conn.wait_closed(5)

                with WsServer(handler) as ws:
                    result = run_client(args_for("127.0.0.1", ws.port))
                url = f"ws://127.0.0.1:{ws.port}/ws/"
                if error is None:
                    self.assertConnected(result, url, got)
                else:
                    self.assertDialFailed(result, url, re.escape(error))
                    self.assertNotIn(b"page", result.stderr)
                    self.assertNotIn(b"200", result.stderr)

    def test_answers_judged_by_every_line(self):
        """Every Upgrade and Connection line counts, the HTTP version does not, only the first
        permessage-deflate entry is judged, a long header is no fault, and a refused answer's
        body is not waited for."""
        def right(conn):
            return ("Sec-WebSocket-Accept", accept_value(conn.header("Sec-WebSocket-Key")))

        def upgrade(conn):
            return [("Upgrade", "websocket"), ("Connection", "Upgrade"), right(conn)]

        def deflate(value):
            return lambda c: upgrade(c) + [("Sec-WebSocket-Extensions", value)]

        filler = [(f"X-Filler-{i}", "f" * 6000) for i in range(100)]
        both = "permessage-deflate; server_no_context_takeover; client_no_context_takeover"
        progress = '{"progress":{"total":7}}'
        ok, bad = None, "websocket: bad handshake"
        # name, status line's version and status, header lines, bytes after the header,
        # expected error, whether the client's messages go out compressed
        cases = [
            ("Upgrade h2c, then a line with websocket", "HTTP/1.1", 101,
             lambda c: [("Upgrade", "h2c"), ("Upgrade", "websocket"), ("Connection", "Upgrade"), right(c)],
             b"", ok, False),
            ("Connection keep-alive, then a line with upgrade", "HTTP/1.1", 101,
             lambda c: [("Connection", "keep-alive"), ("Upgrade", "websocket"), ("Connection", "upgrade"), right(c)],
             b"", ok, False),
            ("HTTP/1.0 101", "HTTP/1.0", 101, upgrade, b"", ok, False),
            ("status 200 announcing 100,000 bytes, 2,000 sent", "HTTP/1.1", 200,
             lambda c: [("Content-Length", "100000")], b"p" * 2000, bad, False),
            ("deflate with both and a window size", "HTTP/1.1", 101,
             deflate(both + "; server_max_window_bits=10"), b"", ok, True),
            ("deflate naming a parameter twice", "HTTP/1.1", 101,
             deflate(both + "; server_no_context_takeover"), b"", ok, True),
            ("deflate with both, then a second deflate entry", "HTTP/1.1", 101,
             deflate(both + ", permessage-deflate"), b"", ok, True),
            ("a 600 KiB header, a frame right behind it", "HTTP/1.1", 101, lambda c: upgrade(c) + filler,
             encode_frame(OP_TEXT, progress), ok, False),
        ]
        for name, version, status, headers, extra, error, compressed in cases:
            with self.subTest(name):
                got, frames, closed = [], [], []

                def handler(conn):
                    conn.read_request()
                    conn.handshake(status=status, headers=headers(conn), extra=extra, version=version)
                    if error is None:
                        got.append(conn.recv_message())
                        frames.extend(conn.received)
                        conn.send_close(1000)
                    # Longer than a client that waited for the whole body would
                    # take to give up, far shorter than the dial's time limit.
                    closed.append(conn.wait_closed(20))

                with WsServer(handler, timeout=25) as ws:
                    result = run_client(args_for("127.0.0.1", ws.port), timeout=40)
                url = f"ws://127.0.0.1:{ws.port}/ws/"
                self.assertEqual(ws.errors, [])
                self.assertEqual(closed, [True])
                if error is None:
                    self.assertConnected(result, url, got)
                    self.assertEqual(frames[0].rsv, RSV1 if compressed else 0)
                    if extra:
                        self.assertIn(progress, result.out_lines)
                else:
                    self.assertDialFailed(result, url, re.escape(error))

    def test_compression_needs_both_parameters(self):
        for value in ["permessage-deflate", "permessage-deflate; server_no_context_takeover",
                      "permessage-deflate; client_no_context_takeover",
                      "permessage-deflate; client_no_context_takeover, "
                      "permessage-deflate; server_no_context_takeover; client_no_context_takeover"]:
            with self.subTest(value):
                def handler(conn):
                    conn.read_request()
                    conn.handshake(headers=[("Upgrade", "websocket"), ("Connection", "Upgrade"),
                                            ("Sec-WebSocket-Accept", accept_value(conn.header("Sec-WebSocket-Key"))),
                                            ("Sec-WebSocket-Extensions", value)])
                    conn.wait_closed(5)

                with WsServer(handler) as ws:
                    result = run_client(args_for("127.0.0.1", ws.port))
                self.assertDialFailed(result, f"ws://127.0.0.1:{ws.port}/ws/",
                                      "websocket: invalid compression negotiation")

    def test_compressed_messages_both_ways(self):
        frames, got = [], []

        def handler(conn):
            conn.read_request()
            conn.handshake(headers=[
                ("Upgrade", "websocket"), ("Connection", "Upgrade"),
                ("Sec-WebSocket-Accept", accept_value(conn.header("Sec-WebSocket-Key"))),
                ("Sec-WebSocket-Extensions", "x-other, permessage-deflate; server_no_context_takeover; "
                                             "client_no_context_takeover")])
            got.append(conn.recv_message())
            frames.extend(conn.received)
            conn.send_text('{"progress":{"total":1}}', compress=True)
            conn.send_text('{"progress":{"total":2}}', compress=True)
            conn.send_close(1000)
            conn.wait_closed(5)

        with WsServer(handler) as ws:
            result = run_client(args_for("127.0.0.1", ws.port))
        self.assertConnected(result, f"ws://127.0.0.1:{ws.port}/ws/", got)
        self.assertEqual(frames[0].rsv, RSV1, "the client's message went out uncompressed")
        self.assertIn('{"progress":{"total":1}}', result.out_lines)
        self.assertIn('{"progress":{"total":2}}', result.out_lines)


class Tls(DialCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = TestCA.shared()

    def serve(self, cert, key, host, *extra, env=None, server_host="127.0.0.1"):
        got = []
        with WsServer(take_first_message(got), tls=(cert, key), host=server_host) as ws:
            result = run_client(args_for(host, ws.port, *extra, tls=True), env=env)
        return result, ws, got

    def test_trusted_certificate(self):
        env = clean_env(SSL_CERT_FILE=self.ca.ca_file)
        for host, server_name in [("localhost", "localhost"), ("127.0.0.1", None)]:
            with self.subTest(host):
                result, ws, got = self.serve(self.ca.cert_file, self.ca.key_file, host, env=env)
                self.assertConnected(result, f"wss://{host}:{ws.port}/ws/", got)
                # The name goes out for a host name, never for an address.
                self.assertEqual(ws.server_names, [server_name])

    def test_certificate_for_another_address(self):
        env = clean_env(SSL_CERT_FILE=self.ca.ca_file)
        result, ws, _ = self.serve(self.ca.cert_file, self.ca.key_file, "127.0.0.2", env=env,
                                   server_host="127.0.0.2")
        self.assertDialFailed(result, f"wss://127.0.0.2:{ws.port}/ws/", "TLS handshake: .*certificate verify failed.*")

    def test_untrusted_certificate(self):
        for cert, key in [(self.ca.self_signed_cert, self.ca.self_signed_key), (self.ca.cert_file, self.ca.key_file)]:
            with self.subTest(cert):
                # The test CA is not trusted here.
                result, ws, _ = self.serve(cert, key, "localhost")
                self.assertDialFailed(result, f"wss://localhost:{ws.port}/ws/",
                                      "TLS handshake: .*certificate verify failed.*: .*certificate.*")

    def test_skip_verify_accepts_any_certificate(self):
        result, ws, got = self.serve(self.ca.self_signed_cert, self.ca.self_signed_key, "localhost",
                                     "-tls-skip-verify")
        self.assertConnected(result, f"wss://localhost:{ws.port}/ws/", got)

    def test_close_sends_the_closure_alert_without_waiting_for_one(self):
        # The server ends the conversation; the client answers its close frame
        # and then closes the connection, TLS closure alert first. The server
        # never sends its own alert, which the client must not wait for.
        def handler(conn):
            conn.handshake()
            conn.recv_message()
            conn.send_close(1000)
            answers.append(conn.recv_frame())
            conn.wait_closed(5)

        answers = []
        env = clean_env(SSL_CERT_FILE=self.ca.ca_file)
        with WsServer(handler, tls=(self.ca.cert_file, self.ca.key_file)) as ws:
            start = time.monotonic()
            result = run_client(args_for("localhost", ws.port, tls=True), env=env)
            elapsed = time.monotonic() - start
        self.assertEqual(result.status, 0, result)
        self.assertEqual((answers[0].opcode, answers[0].payload), (OP_CLOSE, b"\x03\xe8"))
        self.assertIs(ws.conns[0].tls_alert_seen, True)
        self.assertLess(elapsed, 3)

    def test_plain_server_refuses_tls(self):
        def handler(conn):
            conn.wait_closed(5)

        with WsServer(handler) as ws:
            result = run_client(args_for("127.0.0.1", ws.port, tls=True))
        self.assertDialFailed(result, f"wss://127.0.0.1:{ws.port}/ws/", "TLS handshake: .+")


def tinyproxy_conf(tmp, port, ws_port, auth=None):
    log = tmp.file("tinyproxy.log")
    conf = tmp.file("tinyproxy.conf")
    lines = [f"Port {port}", "Listen 127.0.0.1", "Timeout 30", f'LogFile "{log}"', "LogLevel Info",
             "MaxClients 10", "Allow 127.0.0.1", f"ConnectPort {ws_port}", "DisableViaHeader Yes"]
    if auth:
        lines.append(f"BasicAuth {auth[0]} {auth[1]}")
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    return conf, log


class Proxies(DialCase):
    def setUp(self):
        self.tmp = TempDir()
        alias = loopback_alias()
        # scripts/install-deps.sh maps the host name to 127.0.0.1 when it
        # resolves to nothing; a test that cannot set up its conditions fails.
        if alias is None:
            self.fail("no host name other than localhost resolves to loopback only; the proxy tests need one")
        self.alias, self.alias_addr = alias

    def tearDown(self):
        self.tmp.cleanup()

    def through_tinyproxy(self, auth=None, proxy_userinfo="", tls=False, scheme="http"):
        got = []
        proxy_port = free_port()
        ca = TestCA.shared()
        tls_files = (ca.self_signed_cert, ca.self_signed_key) if tls else None
        with WsServer(take_first_message(got), host=self.alias_addr, tls=tls_files) as ws:
            conf, log = tinyproxy_conf(self.tmp, proxy_port, ws.port, auth)
            var = "HTTPS_PROXY" if tls else "http_proxy"
            env = clean_env(**{var: f"{scheme}://{proxy_userinfo}127.0.0.1:{proxy_port}"})
            extra = ["-tls-skip-verify"] if tls else []
            with daemon(["tinyproxy", "-d", "-c", conf], port=proxy_port):
                result = run_client(args_for(self.alias, ws.port, *extra, tls=tls), env=env)
        with open(log) as f:
            proxy_log = f.read()
        return result, ws, got, proxy_log

    def test_http_proxy(self):
        for tls in (False, True):
            with self.subTest(tls=tls):
                result, ws, got, log = self.through_tinyproxy(tls=tls)
                scheme = "wss" if tls else "ws"
                self.assertConnected(result, f"{scheme}://{self.alias}:{ws.port}/ws/", got)
                self.assertIn(f"CONNECT {self.alias}:{ws.port} HTTP/1.1", log)

    def test_proxy_scheme_in_any_letter_case(self):
        for scheme in ("HTTP", "Http"):
            with self.subTest(scheme):
                result, ws, got, log = self.through_tinyproxy(scheme=scheme)
                self.assertConnected(result, f"ws://{self.alias}:{ws.port}/ws/", got)
                self.assertIn(f"CONNECT {self.alias}:{ws.port} HTTP/1.1", log)
        result, ws, got = self.through_microsocks(scheme="SOCKS5")
        self.assertConnected(result, f"ws://{self.alias}:{ws.port}/ws/", got)
        self.assertEqual(ws.conns[0].peer[0], "127.0.0.2")

    def test_http_proxy_with_basic_auth(self):
        result, ws, got, log = self.through_tinyproxy(auth=("al", "s3cret"), proxy_userinfo="al:s3cret@")
        self.assertConnected(result, f"ws://{self.alias}:{ws.port}/ws/", got)
        self.assertIn(f"CONNECT {self.alias}:{ws.port} HTTP/1.1", log)

    def test_http_proxy_refusal_gives_its_reason_phrase(self):
        # No credentials are sent without a password; wrong ones get another status.
        for userinfo, reason in [("", "Proxy Authentication Required"), ("al@", "Proxy Authentication Required"),
                                 ("al:wrong@", "Unauthorized")]:
            with self.subTest(userinfo=userinfo):
                result, ws, got, _ = self.through_tinyproxy(auth=("al", "s3cret"), proxy_userinfo=userinfo)
                self.assertDialFailed(result, f"ws://{self.alias}:{ws.port}/ws/", reason)
                self.assertEqual(got, [])
                self.assertNotIn(b"wrong", result.stderr)

    def through_microsocks(self, server_auth=None, proxy_userinfo="", scheme="socks5"):
        got = []
        proxy_port = free_port()
        # Outgoing connections of the proxy come from 127.0.0.2, so the server
        # can tell them from the client's own.
        cmd = ["microsocks", "-i", "127.0.0.1", "-p", str(proxy_port), "-b", "127.0.0.2"]
        if server_auth:
            cmd += ["-u", server_auth[0], "-P", server_auth[1]]
        with WsServer(take_first_message(got), host=self.alias_addr) as ws:
            env = clean_env(HTTP_PROXY=f"{scheme}://{proxy_userinfo}127.0.0.1:{proxy_port}")
            with daemon(cmd, port=proxy_port):
                result = run_client(args_for(self.alias, ws.port), env=env)
        return result, ws, got

    def test_socks5_proxy(self):
        for name, auth, userinfo in [("no authentication", None, ""),
                                     ("user and password", ("al", "s3cret"), "al:s3cret@")]:
            with self.subTest(name):
                result, ws, got = self.through_microsocks(auth, userinfo)
                self.assertConnected(result, f"ws://{self.alias}:{ws.port}/ws/", got)
                self.assertEqual(ws.conns[0].peer[0], "127.0.0.2")

    def test_socks5_refusals(self):
        for name, userinfo, error in [("wrong password", "al:wrong@", "socks5: user name and password refused"),
                                      ("no user", "", "socks5: no acceptable authentication method")]:
            with self.subTest(name):
                result, ws, got = self.through_microsocks(("al", "s3cret"), userinfo)
                self.assertDialFailed(result, f"ws://{self.alias}:{ws.port}/ws/", re.escape(error))
                self.assertEqual(got, [])
                self.assertNotIn(b"wrong", result.stderr)

    def test_exclusions(self):
        # The proxy named here does not exist: a dial that tries it fails.
        dead = f"http://127.0.0.1:{free_port()}"
        cases = [
            ("localhost", "localhost", {}, True),
            ("loopback address", "127.0.0.1", {}, True),
            ("NO_PROXY names the host", self.alias, {"NO_PROXY": f"example.org,{self.alias}"}, True),
            ("no_proxy names the host", self.alias, {"no_proxy": self.alias.upper()}, True),
            ("NO_PROXY with the wrong port", self.alias, {"NO_PROXY": f"{self.alias}:1"}, False),
            ("NO_PROXY with a CIDR that does not apply to names", self.alias, {"NO_PROXY": "127.0.0.0/8"}, False),
            ("NO_PROXY *", self.alias, {"NO_PROXY": "*"}, True),
            ("no exclusion", self.alias, {}, False),
        ]
        for name, host, extra_env, direct in cases:
            with self.subTest(name):
                got = []
                with WsServer(take_first_message(got), host=self.alias_addr if host != "127.0.0.1" else host) as ws:
                    env = clean_env(HTTP_PROXY=dead, **extra_env)
                    result = run_client(args_for(host, ws.port), env=env)
                url = f"ws://{host}:{ws.port}/ws/"
                if direct:
                    self.assertConnected(result, url, got)
                else:
                    self.assertDialFailed(result, url, "proxy: connect 127.0.0.1:[0-9]+: Connection refused")

    def test_proxy_settings_that_fail_the_dial(self):
        cases = [
            ("https proxy", {"HTTPS_PROXY": "https://127.0.0.1:1"}, True, "proxy: unknown scheme: https"),
            ("socks4 proxy", {"http_proxy": "socks4://127.0.0.1:1"}, False, "proxy: unknown scheme: socks4"),
            # The scheme is shown as written.
            ("HTTPS proxy", {"HTTPS_PROXY": "HTTPS://127.0.0.1:1"}, True, "proxy: unknown scheme: HTTPS"),
            ("Socks4 proxy", {"HTTP_PROXY": "Socks4://127.0.0.1:1"}, False, "proxy: unknown scheme: Socks4"),
            ("unreadable", {"HTTPS_PROXY": "http://user:p ss@127.0.0.1:1"}, True,
             "proxy: cannot read the URL in HTTPS_PROXY"),
            ("under a gateway interface", {"HTTP_PROXY": "http://127.0.0.1:1", "REQUEST_METHOD": "GET"}, False,
             "proxy: refusing to use HTTP_PROXY while REQUEST_METHOD is set"),
        ]
        for name, env, tls, error in cases:
            with self.subTest(name):
                result = run_client(args_for(self.alias, 1, tls=tls), env=clean_env(**env))
                scheme = "wss" if tls else "ws"
                self.assertDialFailed(result, f"{scheme}://{self.alias}:1/ws/", re.escape(error))
                self.assertNotIn(b"p ss", result.stderr)


class Urls(DialCase):
    def test_refused(self):
        cases = [
            (["-addr", "a b"], "wss://a%20b:443/ws/", 'URL "wss://a%20b:443/ws/": escape "%20" not allowed in host'),
            (["-addr", "127.0.0.1", "-port", "http"], "wss://127.0.0.1:http/ws/",
             'URL "wss://127.0.0.1:http/ws/": invalid port ":http" after host'),
            (["-addr", "2001:db8::1"], "wss://2001:db8::1:443/ws/",
             "connect 2001:db8::1:443: too many colons in address"),
            (["-addr", "127.0.0.1:8443", "-no-ssl"], "ws://127.0.0.1:8443:80/ws/",
             "connect 127.0.0.1:8443:80: too many colons in address"),
            (["-addr", "[127.0.0.1]"], "wss://[127.0.0.1]:443/ws/",
             'URL "wss://\\[127.0.0.1\\]:443/ws/": invalid IPv6 address "\\[127.0.0.1\\]"'),
        ]
        for args, url, error in cases:
            with self.subTest(args=args):
                result = run_client(args)
                self.assertDialFailed(result, url, error if "\\[" in error else re.escape(error))

    def test_connection_refused(self):
        port = free_port()
        result = run_client(args_for("127.0.0.1", port))
        self.assertDialFailed(result, f"ws://127.0.0.1:{port}/ws/",
                              re.escape(f"connect 127.0.0.1:{port}: Connection refused"))

    def test_port_past_65535_connects_nowhere(self):
        # Taken modulo 65536, each of these ports would reach the listener,
        # as server or as proxy; none may.
        # Proxies are used only for a host other than localhost and loopback
        # addresses: a name of this machine's that stands for loopback keeps
        # even a client that got it wrong on loopback.
        alias = loopback_alias()
        self.assertIsNotNone(alias, "no host name other than localhost resolves to loopback only")
        host = alias[0]
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            listener.setblocking(False)
            port = listener.getsockname()[1]
            wrapped = port + 65536
            cases = [
                ("server", args_for("127.0.0.1", wrapped), {},
                 f"ws://127.0.0.1:{wrapped}/ws/", f"connect 127.0.0.1:{wrapped}: port out of range"),
                ("server, wss", args_for("127.0.0.1", wrapped, tls=True), {},
                 f"wss://127.0.0.1:{wrapped}/ws/", f"connect 127.0.0.1:{wrapped}: port out of range"),
                ("server behind a proxy", args_for(host, wrapped), {"HTTP_PROXY": f"http://127.0.0.1:{port}"},
                 f"ws://{host}:{wrapped}/ws/", f"connect {host}:{wrapped}: port out of range"),
                ("http proxy", args_for(host, 8080), {"HTTP_PROXY": f"http://127.0.0.1:{wrapped}"},
                 f"ws://{host}:8080/ws/", f"proxy: connect 127.0.0.1:{wrapped}: port out of range"),
                ("proxy without a scheme, for wss", args_for(host, 8443, tls=True),
                 {"HTTPS_PROXY": f"127.0.0.1:{wrapped}"},
                 f"wss://{host}:8443/ws/", f"proxy: connect 127.0.0.1:{wrapped}: port out of range"),
                ("socks5 proxy", args_for(host, 8080), {"http_proxy": f"socks5://127.0.0.1:{wrapped}"},
                 f"ws://{host}:8080/ws/", f"proxy: connect 127.0.0.1:{wrapped}: port out of range"),
            ]
            for name, args, env, url, error in cases:
                with self.subTest(name):
                    result = run_client(args, env=clean_env(**env), timeout=10)
                    self.assertDialFailed(result, url, re.escape(error))
                    with self.assertRaises(BlockingIOError):
                        listener.accept()


class SlowTimeLimit(DialCase):
    """SLOW: waits out the dial's 45-second limit."""

    def test_server_that_never_answers_fails_after_45_seconds(self):
        def handler(conn):
            conn.read_request()
            conn.wait_closed(60)

        with WsServer(handler, timeout=60) as ws:
            start = time.monotonic()
            result = run_client(args_for("127.0.0.1", ws.port), timeout=70)
            elapsed = time.monotonic() - start
        self.assertDialFailed(result, f"ws://127.0.0.1:{ws.port}/ws/", "websocket handshake: .*timeout.*")
        self.assertGreaterEqual(elapsed, 44.5)
        self.assertLess(elapsed, 50)


class SlowNameResolution(DialCase):
    """SLOW: waits out the dial's 45-second limit (two dials side by side).

    The client runs in a mount namespace of its own whose resolv.conf names a
    DNS server on a loopback address that takes the queries and never answers,
    with a time-out and retries that keep the system's resolution going for 90
    seconds. Needs root (port 53, the bind mount); without it the test fails."""

    def silent_dns_server(self):
        self.assertEqual(os.geteuid(), 0, "needs root to listen on port 53 and to mount a resolv.conf of its own")
        for _ in range(50):
            addr = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                sock.bind((addr, 53))
                sock.setblocking(False)
                return sock, addr
            except OSError:
                sock.close()
        self.fail("no loopback address with port 53 free")

    def test_resolution_that_never_answers_fails_at_the_limit(self):
        dns, dns_addr = self.silent_dns_server()
        tmp = TempDir()
        self.addCleanup(tmp.cleanup)
        self.addCleanup(dns.close)
        conf = tmp.file("resolv.conf")
        with open(conf, "w") as f:
            f.write(f"nameserver {dns_addr}\noptions timeout:30 attempts:3\n")
        # The name is looked up in the namespace; the client is what runs there.
        wrap = ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"', conf, BIN]
        cases = [
            ("the server's host", {}, "lookup server.test: "),
            ("an http proxy's host", {"HTTP_PROXY": "http://proxy.test:3128"}, "proxy: lookup proxy.test: "),
        ]
        start = time.monotonic()
        procs = [subprocess.Popen(wrap + args_for("server.test", 8080), env=clean_env(**env),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for _, env, _ in cases]
        try:
            results = [finish(proc, timeout=75) for proc in procs]
        finally:
            for proc in procs:
                if proc.poll() is None:
                    proc.kill()
                proc.communicate()
        elapsed = time.monotonic() - start

        queries = []
        while True:
            try:
                queries.append(dns.recv(512))
            except BlockingIOError:
                break
        for name, label in [("the server's host", b"\x06server\x04test\x00"),
                            ("an http proxy's host", b"\x05proxy\x04test\x00")]:
            self.assertTrue(any(label in q for q in queries), f"{name}: no query reached the silent server")
        for (name, _, error), result in zip(cases, results):
            with self.subTest(name):
                self.assertDialFailed(result, "ws://server.test:8080/ws/",
                                      re.escape(error) + ".*time.*out.*")
        self.assertGreaterEqual(elapsed, 44.5)
        self.assertLess(elapsed, 60)


if __name__ == "__main__":
    unittest.main()
