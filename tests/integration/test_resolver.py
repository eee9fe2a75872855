"""Checks of the scripted DNS responder (dnsresponder.py) that the end-to-end
tests of direct lookups rely on: that its replies are well-formed DNS where
they should be, and misbehave exactly as asked where they should not.

A real DNS client (drill, from ldnsutils) reads the well-formed replies; the
rest is looked at byte by byte through a plain UDP socket."""

import shutil
import socket
import struct
import subprocess
import time
import unittest

import dnsresponder as d


def make_query(name, qtype=1, qid=0x1234):
    return struct.pack("!HH4H", qid, 0x0100, 1, 0, 0, 0) + d.encode_name(name) + struct.pack("!HH", qtype, 1)


class Client:
    """A plain UDP socket connected to the responder; every read is bounded."""

    def __init__(self, responder):
        family = socket.AF_INET6 if ":" in responder.host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.connect((responder.host, responder.port))

    def ask(self, name, qtype=1, qid=0x1234, wait=0.5):
        """Sends one query; returns every datagram that comes back within `wait` seconds."""
        self.sock.send(make_query(name, qtype, qid))
        out = []
        deadline = time.monotonic() + wait
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return out
            self.sock.settimeout(left)
            try:
                out.append(self.sock.recv(65535))
            except socket.timeout:
                return out

    def close(self):
        self.sock.close()


def skip_name(data, pos):
    while data[pos] & 0xC0 != 0xC0 and data[pos] != 0:
        pos += data[pos] + 1
    return pos + (2 if data[pos] & 0xC0 == 0xC0 else 1)


def record_ends(data):
    """The offsets at which the question and each record end, and each record's type."""
    counts = struct.unpack("!4H", data[4:12])
    pos = skip_name(data, 12) + 4
    ends, types = [pos], []
    for _ in range(sum(counts[1:])):
        pos = skip_name(data, pos)
        rtype, _, _, rdlen = struct.unpack("!HHIH", data[pos:pos + 10])
        pos += 10 + rdlen
        ends.append(pos)
        types.append(rtype)
    return ends, types


class ResponderScripts(unittest.TestCase):
    def serve(self, script, host="127.0.0.1"):
        responder = d.DnsResponder(script, host=host).start()
        self.addCleanup(responder.stop)
        client = Client(responder)
        self.addCleanup(client.close)
        return responder, client

    def test_replies_read_by_a_real_client(self):
        drill = shutil.which("drill")
        self.assertIsNotNone(drill, "drill (ldnsutils) is needed")
        script = d.by_name({
            "www.example.": d.respond(d.CNAME("host.example."), d.A("192.0.2.7", name="host.example.")),
            "v6.example.": d.by_type(a=d.respond(), aaaa=d.respond(d.AAAA("2001:db8::5"))),
        }, default=d.respond(rcode="NXDOMAIN"))
        responder, _ = self.serve(script)
        cases = [
            ("www.example", "A", "NOERROR", ["www.example.\t300\tIN\tCNAME\thost.example.",
                                             "host.example.\t300\tIN\tA\t192.0.2.7"]),
            ("v6.example", "AAAA", "NOERROR", ["v6.example.\t300\tIN\tAAAA\t2001:db8::5"]),
            ("v6.example", "A", "NOERROR", []),
            ("gone.example", "A", "NXDOMAIN", []),
        ]
        for name, qtype, rcode, records in cases:
            with self.subTest(name=name, qtype=qtype):
                out = subprocess.run([drill, "-p", str(responder.port), name, qtype, "@127.0.0.1"],
                                     capture_output=True, text=True, timeout=10)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertIn("rcode: " + rcode, out.stdout)
                for line in records:
                    self.assertIn(line, out.stdout)
                self.assertIn("ANSWER: %d," % len(records), out.stdout)
        self.assertEqual([(q.name, q.qtype) for q in responder.queries],
                         [("www.example.", 1), ("v6.example.", 28), ("v6.example.", 1), ("gone.example.", 1)])

    def test_misbehaviour_on_request(self):
        cases = [
            ("silence", d.silence(), lambda got: self.assertEqual(got, [])),
            ("11 bytes", d.short(), lambda got: (self.assertEqual(len(got), 1), self.assertEqual(len(got[0]), 11),
                                                 self.assertEqual(got[0][:2], b"\x12\x34"))),
            ("foreign IDs first", d.foreign_ids(2, then=d.respond(d.A("192.0.2.1"))),
             lambda got: self.assertEqual([struct.unpack("!H", g[:2])[0] for g in got], [0x1235, 0x1236, 0x1234])),
            ("only foreign IDs", d.foreign_ids(3),
             lambda got: self.assertNotIn(0x1234, [struct.unpack("!H", g[:2])[0] for g in got])),
            ("garbage, foreign ID", d.garbage(same_id=False),
             lambda got: (self.assertEqual(got[0][:2], b"\xed\xcb"), self.assertEqual(got[0][12:14], b"\xc0\x0c"))),
            ("TC and rcode", d.respond(d.A("192.0.2.1"), tc=True, rcode="SERVFAIL"),
             lambda got: self.assertEqual(struct.unpack("!H", got[0][2:4])[0], 0x8000 | 0x0100 | 0x0080 | 0x0200 | 2)),
            ("counts beyond the records", d.respond(d.A("192.0.2.1"), counts=(1, 4, 0, 2)),
             lambda got: (self.assertEqual(struct.unpack("!4H", got[0][4:12]), (1, 4, 0, 2)),
                          self.assertEqual(len(got[0]), 12 + 17 + 16))),
            ("TSIG last", d.respond(d.A("192.0.2.1"), additional=[d.TXT("x", name="a."), d.TSIG()]),
             lambda got: self.assertEqual(record_ends(got[0])[1], [1, 16, 250])),
        ]
        for what, script, check in cases:
            with self.subTest(what):
                _, client = self.serve(script)
                check(client.ask("www.example", wait=0.3))

    def test_oversized_replies_end_a_record_where_asked(self):
        for boundary, ends_there in ((512, True), (513, False)):
            with self.subTest(boundary=boundary):
                _, client = self.serve(d.oversized(boundary))
                [data] = client.ask("www.example")
                self.assertGreater(len(data), 600)
                ends, types = record_ends(data)
                self.assertEqual(ends[-1], len(data))
                self.assertEqual(512 in ends, ends_there)
                self.assertEqual(types[0], 1)

    def test_delayed_answer(self):
        _, client = self.serve(d.delayed(0.4, d.respond(d.A("192.0.2.1"))))
        self.assertEqual(client.ask("www.example", wait=0.2), [])
        later = client.sock
        later.settimeout(2)
        self.assertEqual(later.recv(512)[:2], b"\x12\x34")

    def test_queries_are_recorded_with_their_source(self):
        responder, client = self.serve(d.respond(), host="::1")
        self.assertTrue(responder.addr.startswith("[::1]:"))
        client.ask("Mixed.Case\\.x.example", qtype=28, qid=7, wait=0.2)
        [q] = responder.wait_queries(1)
        self.assertEqual((q.id, q.qtype, q.qclass, q.name), (7, 28, 1, "Mixed.Case\\\\.x.example."))
        self.assertEqual(q.source[1], client.sock.getsockname()[1])
        self.assertEqual(len(responder.wait_queries(2, timeout=0.2)), 1)


if __name__ == "__main__":
    unittest.main()
