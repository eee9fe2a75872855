"""Lookups from end to end through the built binary: the check server sends
names, each is resolved by direct DNS queries (-res) or by the HTTPS probe,
and comes back as a lookup reply."""

import contextlib
import json
import os
import resource
import signal
import ssl
import time
import unittest
import urllib.error
import urllib.request

import dnsresponder as dns
from checkserver import envelope
from harness import TempDir, clean_env, finish, run_client, start_client
from httpsfixture import HttpsFixture
from wsserver import OP_CLOSE, WsServer


class LookupServer:
    """Sends the given pieces after the first request and collects `expect`
    lookup replies, then closes the conversation."""

    def __init__(self, pieces, expect, timeout=20.0):
        self.pieces = pieces
        self.expect = expect
        self.timeout = timeout
        self.replies = []

    def handle(self, conn):
        conn.handshake()
        conn.recv_message()
        for piece in self.pieces:
            conn.send_text(piece)
        while len(self.replies) < self.expect:
            opcode, payload = conn.recv_message(self.timeout)
            if opcode == OP_CLOSE:
                break
            self.replies.append(payload.decode())
        conn.send_close(1000)
        conn.wait_closed(5)


def run_lookups(pieces, expect, *args, env=None, timeout=60):
    server = LookupServer(pieces, expect)
    with WsServer(server.handle, timeout=30) as ws:
        result = run_client(["-addr", "127.0.0.1", "-port", str(ws.port), "-no-ssl"] + list(args),
                            env=env, timeout=timeout)
    if ws.errors:
        raise ws.errors[0]
    return server, result


def lookup(i, name, **more):
    return envelope(lookup={"id": str(i), "dn": name, **more})


class DirectLookups(unittest.TestCase):
    def test_outcomes_go_back_in_the_reply(self):
        names = {
            "a.test.": dns.respond(dns.A("192.0.2.1")),
            "cname.test.": dns.respond(dns.CNAME("a.test.")),
            "v6.test.": dns.by_type(a=dns.respond(), aaaa=dns.respond(dns.AAAA("2001:db8::1"))),
            "none.test.": dns.respond(rcode="NXDOMAIN"),
            "mx.test.": dns.respond(dns.MX(10, "a.test.")),
        }
        rows = [
            ("a.test", {"ok": True}),
            ("cname.test.", {"ok": True}),
            ("v6.test", {"ok": True}),
            ("none.test", {"ok": False, "err": "no answer records"}),
            ("mx.test", {"ok": False, "err": "no A/AAAA/CNAME record found in answer"}),
        ]
        with dns.DnsResponder(dns.by_name(names)) as resolver:
            server, result = run_lookups([lookup(i, n) for i, (n, _) in enumerate(rows)], len(rows),
                                         "-res", resolver.addr)
        got = {json.loads(r)["lookup"]["id"]: json.loads(r)["lookup"] for r in server.replies}
        for i, (name, want) in enumerate(rows):
            with self.subTest(name):
                self.assertEqual(got[str(i)], {"id": str(i), "dn": name, **want})
        # Each reply is echoed exactly as it went out.
        for reply in server.replies:
            self.assertIn('{"send":' + reply + '}', result.out_lines)
        self.assertEqual(result.status, 0)

    def test_error_text_kept_on_success_and_replaced_on_failure(self):
        names = {"good.test.": dns.respond(dns.A("192.0.2.1")), "bad.test.": dns.respond()}
        pieces = [lookup(1, "good.test", ok=False, err="from server"),
                  lookup(2, "bad.test", ok=True, err="from server")]
        with dns.DnsResponder(dns.by_name(names)) as resolver:
            server, _ = run_lookups(pieces, 2, "-res", resolver.addr)
        got = sorted(server.replies)
        self.assertEqual(got, [
            '{"lookup":{"id":"1","dn":"good.test","ok":true,"err":"from server"}}',
            '{"lookup":{"id":"2","dn":"bad.test","ok":false,"err":"no answer records"}}',
        ])

    def test_other_members_go_back_encoded_anew(self):
        piece = ('{"lookup":{"dn":"a.test","ID":"7","ttl":5},"progress":{"for":"y","at":1},'
                 '"dns":{"q":[null]},"bogus":[1,{"x":null}]}')
        with dns.DnsResponder(dns.respond(dns.A("192.0.2.1"))) as resolver:
            server, result = run_lookups([piece], 1, "-res", resolver.addr)
        self.assertEqual(server.replies, [
            '{"progress":{"for":"y","at":1,"fail":0,"succ":0},"lookup":{"id":"7","dn":"a.test","ok":true},'
            '"dns":{"cid":"","unts":0,"src":"","dst":"","port":0,"proto":"","ipv":0,"id":0,"q":[null]}}'])
        self.assertIn(piece, result.out_lines)

    def test_two_hundred_at_once_each_answered_once(self):
        count = 200
        # Every other name answers only after a while, so that replies overtake
        # each other, and every third one has no address, so that an outcome
        # handed to the wrong lookup shows.
        def script(q):
            answer = dns.respond(rcode="NXDOMAIN") if q.name.startswith("no") else dns.respond(dns.A("192.0.2.1"))
            return [(0.3, b) for b in answer(q)] if "slow" in q.name else answer(q)

        def name(i):
            return f"{'no' if i % 3 == 0 else ''}{'slow' if i % 2 else 'fast'}{i}.test"

        pieces = ["\n".join(lookup(i, name(i)) for i in range(count))]
        with dns.DnsResponder(script) as resolver:
            server, result = run_lookups(pieces, count, "-res", resolver.addr)
        replies = sorted((json.loads(r)["lookup"] for r in server.replies), key=lambda r: int(r["id"]))
        self.assertEqual([int(r["id"]) for r in replies], list(range(count)))
        for i, r in enumerate(replies):
            self.assertEqual((r["dn"], r["ok"]), (name(i), i % 3 != 0))
        echoes = [l for l in result.out_lines if l.startswith('{"send":{"lookup"')]
        self.assertEqual(len(echoes), count)

    def test_dump_dns_logs_the_a_query_and_its_reply(self):
        names = {"a.test.": dns.respond(dns.A("192.0.2.1")),
                 "v6.test.": dns.by_type(a=dns.respond(), aaaa=dns.respond(dns.AAAA("2001:db8::1")))}
        with dns.DnsResponder(dns.by_name(names)) as resolver:
            _, result = run_lookups([lookup(1, "v6.test")], 1, "-res", resolver.addr, "-dump-dns")
        err = result.stderr.decode()
        headers = [l for l in err.splitlines() if l.startswith(";; ->>HEADER<<-")]
        flags = [l for l in err.splitlines() if l.startswith(";; flags:")]
        # The A query, then its reply; nothing of the AAAA exchange.
        self.assertEqual(len(headers), 2, err)
        self.assertNotIn("qr", flags[0].split(";")[2])
        self.assertIn(" qr ", flags[1])
        self.assertEqual(err.count("v6.test.\tIN\tA\n"), 2, err)
        self.assertNotIn("AAAA", err)
        # Each entry ends with an empty line.
        query, reply = err.split(";; ->>HEADER<<-")[1:]
        self.assertTrue(query.endswith("\n\n"), query)
        self.assertIn("\n\nread: ", reply)

    def test_tsig_records_refuse_a_reply_only_at_the_end_of_its_additional_section(self):
        names = {
            "answer.test.": dns.respond(dns.A("192.0.2.1"), dns.TSIG(), dns.TSIG()),
            "first.test.": dns.respond(dns.A("192.0.2.1"), additional=[dns.TSIG(), dns.TXT("x"), dns.A("192.0.2.2")]),
            "last.test.": dns.respond(dns.A("192.0.2.1"), additional=[dns.TXT("x"), dns.TSIG()]),
        }
        rows = [
            ("answer.test", {"ok": True}),
            ("first.test", {"ok": True}),
            ("last.test", {"ok": False, "err": "reply is signed with TSIG, but no TSIG key is configured"}),
        ]
        with dns.DnsResponder(dns.by_name(names)) as resolver:
            server, _ = run_lookups([lookup(i, n) for i, (n, _) in enumerate(rows)], len(rows),
                                    "-res", resolver.addr)
        got = {json.loads(r)["lookup"]["id"]: json.loads(r)["lookup"] for r in server.replies}
        for i, (name, want) in enumerate(rows):
            with self.subTest(name):
                self.assertEqual(got[str(i)], {"id": str(i), "dn": name, **want})
        # An A record first: no AAAA query for any of them.
        self.assertEqual(sorted(q.qtype for q in resolver.queries), [1, 1, 1])

    def test_dump_dns_shows_every_record_of_the_reply(self):
        script = dns.respond(dns.A("192.0.2.1"), additional=[dns.TSIG(), dns.TXT("x"), dns.A("192.0.2.2")])
        with dns.DnsResponder(script) as resolver:
            server, result = run_lookups([lookup(1, "a.test")], 1, "-res", resolver.addr, "-dump-dns")
        self.assertTrue(json.loads(server.replies[0])["lookup"]["ok"])
        reply = result.stderr.decode().split(";; ->>HEADER<<-")[2]
        self.assertIn("ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 3 \n", reply)
        additional = reply.split(";; ADDITIONAL SECTION:\n")[1].split("\n\n")[0].splitlines()
        self.assertEqual([line.split("\t")[:4] for line in additional],
                         [["key.", "0", "ANY", "TSIG"], ["a.test.", "300", "IN", "TXT"], ["a.test.", "300", "IN", "A"]])
        self.assertEqual(additional[1:], ['a.test.\t300\tIN\tTXT\t"x"', "a.test.\t300\tIN\tA\t192.0.2.2"])

    def test_a_port_that_is_not_one_sends_nothing(self):
        # The responder listens where the system's own reading of each text
        # would land: 65536 more wraps round to it, a sign or a blank is read past.
        with dns.DnsResponder(dns.respond(dns.A("192.0.2.1"))) as resolver:
            rows = [
                (str(resolver.port + 65536), "port out of range"),
                ("+%d" % resolver.port, "unknown port"),
                (" %d" % resolver.port, "unknown port"),
            ]
            for port, why in rows:
                with self.subTest(port=port):
                    addr = "127.0.0.1:" + port
                    server, _ = run_lookups([lookup(1, "a.test")], 1, "-res", addr)
                    self.assertEqual(json.loads(server.replies[0])["lookup"],
                                     {"id": "1", "dn": "a.test", "ok": False, "err": f"address {addr}: {why}"})
            self.assertEqual(resolver.queries, [])

    def test_silent_resolver_fails_after_the_timeout_without_holding_up_others(self):
        names = {"fast.test.": dns.respond(dns.A("192.0.2.1"))}
        with dns.DnsResponder(dns.by_name(names, default=dns.silence())) as resolver:
            start = time.monotonic()
            server, _ = run_lookups([lookup(1, "silent.test"), lookup(2, "fast.test")], 2,
                                    "-res", resolver.addr, "-res-timeout", "1")
            elapsed = time.monotonic() - start
        first = json.loads(server.replies[0])["lookup"]
        second = json.loads(server.replies[1])["lookup"]
        self.assertEqual((first["id"], first["ok"]), ("2", True))
        self.assertEqual((second["id"], second["ok"]), ("1", False))
        self.assertTrue(second["err"])
        self.assertLess(elapsed, 10)

    def test_interrupt_while_queries_wait_on_a_silent_resolver(self):
        # The queries wait on threads of their own; the interrupt still
        # reaches the main task at once: "interrupt", the close frame, and the
        # end of the run, long before the queries' time-out.
        seen = []

        def handler(conn):
            conn.handshake()
            conn.recv_message()
            conn.send_text("\n".join(lookup(i, f"silent{i}.test") for i in range(50)))
            op, payload = conn.recv_message(10)
            seen.append((op, payload))
            conn.send_close(1000)
            conn.wait_closed(5)

        with dns.DnsResponder(dns.silence()) as resolver, WsServer(handler) as ws:
            proc = start_client(["-addr", "127.0.0.1", "-port", str(ws.port), "-no-ssl",
                                 "-res", resolver.addr, "-res-timeout", "30"])
            deadline = time.monotonic() + 10
            while len(resolver.queries) < 50 and time.monotonic() < deadline:
                time.sleep(0.02)
            proc.send_signal(signal.SIGINT)
            start = time.monotonic()
            result = finish(proc, timeout=10)
            elapsed = time.monotonic() - start
        if ws.errors:
            raise ws.errors[0]
        self.assertEqual(len(resolver.queries), 50)
        self.assertEqual(seen, [(OP_CLOSE, b"\x03\xe8")])
        self.assertIn("interrupt", result.err_lines)
        self.assertEqual(result.status, 0)
        self.assertLess(elapsed, 3)
        self.assertFalse([l for l in result.out_lines if l.startswith('{"send":{"lookup"')])

    def test_descriptor_table_is_grown_before_the_first_lookup(self):
        # Grown later, with the exchange threads running, every doubling of the
        # table would stall all of them; the table's size shows in FDSize.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        expected = 65536 if hard == resource.RLIM_INFINITY else min(65536, hard)
        sizes = []

        def handler(conn):
            conn.handshake()
            conn.recv_message()
            with open(f"/proc/{proc.pid}/status") as status:
                sizes.extend(int(l.split()[1]) for l in status if l.startswith("FDSize:"))
            conn.send_close(1000)
            conn.wait_closed(5)

        with WsServer(handler) as ws:
            proc = start_client(["-addr", "127.0.0.1", "-port", str(ws.port), "-no-ssl"])
            result = finish(proc, timeout=10)
        if ws.errors:
            raise ws.errors[0]
        self.assertEqual(result.status, 0)
        self.assertEqual(len(sizes), 1)
        self.assertGreaterEqual(sizes[0], expected)


class ProbeLookups(unittest.TestCase):
    """Without -res every name is probed by an HTTPS GET of https://NAME/ok.json."""

    @classmethod
    def setUpClass(cls):
        cls.web = HttpsFixture()
        cls.web.__enter__()
        cls.env = clean_env(SSL_CERT_FILE=cls.web.ca.ca_file)

    @classmethod
    def tearDownClass(cls):
        cls.web.__exit__(None, None, None)

    def test_outcomes(self):
        port = self.web.port
        rows = [
            (f"localhost:{port}", True, None),
            (f"localhost:{port}/s404", True, None),
            (f"localhost:{port}/r/9", True, None),
            (f"localhost:{port}/loop", False, "stopped after 10 redirects"),
            # "#f" sends the probe to the same URL again, ten times.
            (f"localhost:{port}/fragloc", False, "stopped after 10 redirects"),
            (f"localhost:{self.web.self_signed_port}", False, None),
            ("", False, None),
        ]
        pieces = [lookup(i, name) for i, (name, _, _) in enumerate(rows)]
        # -tls-skip-verify concerns the server connection only, never the probe.
        server, result = run_lookups(pieces, len(rows), "-tls-skip-verify", env=self.env)
        got = {json.loads(r)["lookup"]["id"]: json.loads(r)["lookup"] for r in server.replies}
        for i, (name, ok, err) in enumerate(rows):
            with self.subTest(name=name):
                reply = got[str(i)]
                self.assertEqual(reply["ok"], ok, reply)
                if err is not None:
                    self.assertIn(err, reply["err"])
                elif not ok:
                    self.assertTrue(reply["err"])
                else:
                    self.assertNotIn("err", reply)
        self.assertEqual(result.status, 0)

    def test_names_are_read_by_the_url_rules(self):
        # Names refused by the server URL's rules fail with no request; a NUL
        # (sent as \u0000) does not cut the name short; a blank in the path is
        # sent escaped, and dot segments in it are kept.
        port = self.web.port
        rows = [
            (f"localhost:{port}\u0000junk", False, None),
            (f"loc%61lhost:{port}", False, None),
            (f"127.0.0.%31:{port}", False, None),
            (f"localhost:{port}/a b", True, "/a%20b/ok.json"),
            (f"localhost:{port}/a/../b", True, "/a/../b/ok.json"),
        ]
        before = len(self.web.log_lines("main"))
        pieces = [lookup(i, name) for i, (name, _, _) in enumerate(rows)]
        server, result = run_lookups(pieces, len(rows), env=self.env)
        got = {json.loads(r)["lookup"]["id"]: json.loads(r)["lookup"] for r in server.replies}
        for i, (name, ok, _) in enumerate(rows):
            with self.subTest(name=name):
                self.assertEqual(got[str(i)]["dn"], name)
                self.assertEqual(got[str(i)]["ok"], ok, got[str(i)])
        wanted = sorted(uri for _, _, uri in rows if uri is not None)
        self.assertEqual(sorted(self.logged_since(before)), wanted)
        self.assertEqual(result.status, 0)

    def logged_since(self, before):
        """The URIs that the main server logged past `before`, for the probes
        of a run that has ended: a sentinel request marks the end. nginx logs
        a request once its response has been written, before the client can
        have it, so every request of those probes is in the log before the
        sentinel's. The request that another test leaves unanswered is logged
        whenever nginx gives up on it, and is left out."""
        sentinel = f"/sentinel/{time.monotonic_ns()}"
        context = ssl.create_default_context(cafile=self.web.ca.ca_file)
        with contextlib.suppress(urllib.error.HTTPError):
            urllib.request.urlopen(f"https://localhost:{self.web.port}{sentinel}", context=context, timeout=10)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            uris = [f[1] for f in self.web.log_lines("main")[before:]]
            if sentinel in uris:
                return [u for u in uris[:uris.index(sentinel)] if u != "/hang/ok.json"]
            time.sleep(0.02)
        self.fail(f"the sentinel request {sentinel} is not in the log")

    def test_no_tls_key_log_is_written(self):
        # The HTTPS library would append every probe's TLS secrets to the file
        # that SSLKEYLOGFILE names: the client writes no files. The server
        # connection's own TLS writes none either.
        tmp = TempDir()
        self.addCleanup(tmp.cleanup)
        keylog = tmp.file("keys.log")
        port = self.web.port
        pieces = [lookup(1, f"localhost:{port}"), lookup(2, f"127.0.0.1:{port}/r/2")]
        server = LookupServer(pieces, len(pieces))
        env = clean_env(SSL_CERT_FILE=self.web.ca.ca_file, SSLKEYLOGFILE=keylog)
        with WsServer(server.handle, tls=(self.web.ca.cert_file, self.web.ca.key_file)) as ws:
            result = run_client(["-addr", "localhost", "-port", str(ws.port)], env=env, timeout=60)
        if ws.errors:
            raise ws.errors[0]
        self.assertEqual(sorted((json.loads(r)["lookup"]["id"], json.loads(r)["lookup"]["ok"])
                                for r in server.replies), [("1", True), ("2", True)])
        self.assertEqual(result.status, 0)
        self.assertFalse(os.path.exists(keylog))

    def test_a_hanging_probe_holds_up_no_other(self):
        port = self.web.port
        pieces = [lookup(1, f"localhost:{port}/hang"), lookup(2, f"localhost:{port}")]
        server, _ = run_lookups(pieces, 1, env=self.env)
        self.assertEqual([json.loads(r)["lookup"]["id"] for r in server.replies], ["2"])


if __name__ == "__main__":
    unittest.main()
