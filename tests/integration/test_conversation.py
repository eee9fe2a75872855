"""The conversation with the check server, as a user sees it: the frames the
client writes, the first request, the echo of what it sends and receives,
how the reader reacts to what the server says, and every way a run ends."""

import fcntl
import json
import os
import select
import signal
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest

import dnsresponder as dns
from checkserver import CheckServer, envelope
from harness import BIN, Result, clean_env, finish, run_client, start_client
from wsserver import OP_BINARY, OP_CLOSE, OP_CONT, OP_TEXT, WsServer, encode_frame, take_first_message


def client_args(ws, *extra):
    return ["-addr", "127.0.0.1", "-port", str(ws.port), "-no-ssl"] + list(extra)


def run_against(handler, *args, timeout=20, connections=1):
    with WsServer(handler, connections=connections) as ws:
        result = run_client(client_args(ws, *args), timeout=timeout)
    if ws.errors:
        raise ws.errors[0]
    return result, ws


class FirstRequest(unittest.TestCase):
    ROWS = [
        (["-list-checks", "-list-suites", "-checks", "a", "-suite", "s"], '{"list":{}}', []),
        (["-list-check-infos", "-list-regions"], '{"list":{"info":true}}', []),
        (["-list-regions", "-list-suites"], '{"list-region":{}}', []),
        (["-list-suites", "-region", "r1"], '{"list-suite":{}}', []),
        (["-checks", "a,,b", "-suite", "s", "-region", "r1"],
         '{"prepare":{"done":false,"total":0,"checks":["a","","b"],"region":"r1"}}',
         ["ignoring -suite since -checks has been specified"]),
        (["-checks", "a,,b"], '{"prepare":{"done":false,"total":0,"checks":["a","","b"]}}', []),
        (["-checks", ","], '{"prepare":{"done":false,"total":0,"checks":["",""]}}', []),
        (["-checks", " "], '{"prepare":{"done":false,"total":0,"checks":[" "]}}', []),
        (["-suite", "s1", "-region", "r1"], '{"prepare":{"done":false,"total":0,"region":"r1","suite":"s1"}}',
         []),
        ([], '{"prepare":{"done":false,"total":0}}', []),
        (["-checks", "<a&b>"], '{"prepare":{"done":false,"total":0,"checks":["\\u003ca\\u0026b\\u003e"]}}', []),
    ]

    def test_rows(self):
        for args, sent, logged in self.ROWS:
            with self.subTest(args=args):
                got = []
                result, ws = run_against(take_first_message(got), *args)
                self.assertEqual(got, [(OP_TEXT, sent.encode())])
                self.assertEqual(result.out_lines[0], '{"send":' + sent + '}')
                self.assertEqual(result.err_lines[1:-1], logged)
                self.assertEqual(result.status, 0)


def raw_frames(conn, count, timeout=5):
    return [conn.recv_frame(timeout) for _ in range(count)]


class Frames(unittest.TestCase):
    PREFIX = 50  # the length of a prepare request for one empty check name

    def sent_frames(self, size):
        """Makes the client send a prepare request of exactly `size` bytes."""
        frames = []
        expect = (size + 4095) // 4096

        def handler(conn):
            conn.handshake()
            frames.extend(raw_frames(conn, expect))
            conn.send_close(1000)
            conn.wait_closed(5)

        result, _ = run_against(handler, "-checks", "x" * (size - self.PREFIX))
        return frames, result

    def test_sizes(self):
        for size in (125, 126, 4096, 4097, 8192):
            with self.subTest(size=size):
                frames, result = self.sent_frames(size)
                payload = b"".join(f.payload for f in frames)
                self.assertEqual(len(payload), size)
                self.assertEqual(result.out_lines[0], '{"send":' + payload.decode() + "}")
                want = [4096] * (size // 4096) + ([size % 4096] if size % 4096 else [])
                self.assertEqual([len(f.payload) for f in frames], want)
                first_bytes = [f.header[0] for f in frames]
                if len(frames) == 1:
                    self.assertEqual(first_bytes, [0x81])
                else:
                    self.assertEqual(first_bytes, [0x01] + [0x00] * (len(frames) - 2) + [0x80])
                for f in frames:
                    n = len(f.payload)
                    self.assertIsNotNone(f.mask_key)
                    if n <= 125:
                        self.assertEqual(f.header[1], 0x80 | n)
                    else:
                        self.assertEqual(f.header[1:4], bytes([0xFE]) + struct.pack("!H", n))
                if len(frames) > 1:
                    self.assertNotEqual(frames[0].mask_key, frames[1].mask_key)

    def test_close_frame_on_the_wire(self):
        frames = []

        def handler(conn):
            conn.handshake()
            conn.recv_message()
            conn.send_text(envelope(list={"checks": ["a"]}))
            frames.append(conn.recv_frame())
            conn.send_close(1000)
            conn.wait_closed(5)

        result, _ = run_against(handler, "-list-checks")
        (close,) = frames
        self.assertEqual(close.header[:2], b"\x88\x82")
        self.assertEqual(close.payload, b"\x03\xe8")
        self.assertEqual(len(close.header) + 2, 8)
        self.assertEqual(result.status, 0)

    def test_same_envelope_twice_gets_fresh_masks(self):
        replies = []

        def handler(conn):
            conn.handshake()
            conn.recv_message()
            conn.send_text(envelope(lookup={"id": "1", "dn": ""}))
            conn.send_text(envelope(lookup={"id": "1", "dn": ""}))
            replies.extend(raw_frames(conn, 2, timeout=15))
            conn.send_close(1000)
            conn.wait_closed(5)

        result, _ = run_against(handler, "-res", "127.0.0.1", timeout=30)
        self.assertEqual(replies[0].payload, replies[1].payload)
        self.assertNotEqual(replies[0].mask_key, replies[1].mask_key)
        echoes = [l for l in result.out_lines if l.startswith('{"send":{"lookup"')]
        self.assertEqual(len(echoes), 2)
        self.assertEqual(echoes[0], echoes[1])


class Pieces(unittest.TestCase):
    """How received messages are cut, echoed and decoded."""

    def converse(self, *messages, args=("-list-checks",)):
        def handler(conn):
            conn.handshake()
            conn.recv_message()
            for opcode, data in messages:
                conn.send_frame(opcode, data)
            conn.wait_closed(5)
        return run_against(handler, *args)[0]

    def test_cutting(self):
        # The prepare request is answered with data the client keeps reading past.
        cases = [
            ("two envelopes", [(OP_TEXT, b'{}\n{"x":1}'), (OP_TEXT, b"")],
             ["{}", '{"x":1}', ""], "read json.Unmarshal(): "),
            ("trailing line feed", [(OP_TEXT, b'{"progress":{}}\n')], ['{"progress":{}}', ""],
             "read json.Unmarshal(): "),
            ("empty message", [(OP_TEXT, b"")], [""], "read json.Unmarshal(): "),
            ("binary", [(OP_BINARY, b'{}\nnot json\n{}')], ["{}", "not json"], "read json.Unmarshal(): "),
            ("carriage returns", [(OP_TEXT, b'{}\r\n{"ua":{"text":"x"}}\r\n')],
             ["{}\r", '{"ua":{"text":"x"}}\r', ""], "read json.Unmarshal(): "),
        ]
        for name, messages, echoed, logged in cases:
            with self.subTest(name):
                result = self.converse(*messages, args=())
                self.assertEqual(result.stdout.decode().split("\n")[1:-1], echoed)
                self.assertTrue(result.err_lines[-1].startswith(logged), result.err_lines)
                self.assertEqual(result.status, 0)

    def test_large_message_keeps_every_reaction_in_place(self):
        # Megabytes of reports in one message, with pieces that ask for
        # something strewn among them: each is echoed after the reports
        # before it and before what it causes, and the piece that does not
        # decode ends the run there.
        def reports(n, tag):
            return ['{"progress":{"for":"%s","at":%d,"fail":0,"succ":%d}}' % (tag, i, i) for i in range(n)]

        a, b, c, d = reports(15000, "a"), reports(15000, "b"), reports(15000, "c"), reports(100, "d")
        pieces = (a + ['{"prepare":{"total":1}}'] + b + ['{"prepare":{"done":true}}'] + c
                  + ['{"progress":{"at":"x"}}'] + d)
        message = "\n".join(pieces).encode()
        self.assertGreater(len(message), 2 << 20)
        result = self.converse((OP_TEXT, message), args=())
        self.assertEqual(result.out_lines[1:],
                         a + ['{"prepare":{"total":1}}'] + b + ['{"prepare":{"done":true}}',
                                                                 '{"send":{"check":{"all":true}}}'] + c
                         + ['{"progress":{"at":"x"}}'])
        self.assertTrue(result.err_lines[-1].startswith("read json.Unmarshal(): "), result.err_lines)
        self.assertEqual(result.status, 0)

    def test_echo_is_out_before_the_client_waits_for_more(self):
        # Nothing received waits in memory for later output: while the server
        # is quiet, a user sees every message it sent.
        release = threading.Event()

        def handler(conn):
            conn.handshake()
            conn.recv_message()
            conn.send_text('{"progress":{"at":1}}\n{"progress":{"at":2}}')
            release.wait(10)
            conn.send_close(1000)
            conn.wait_closed(5)

        with WsServer(handler) as ws:
            proc = start_client(client_args(ws))
            seen = b""
            deadline = time.monotonic() + 5
            while seen.count(b"\n") < 3 and time.monotonic() < deadline:
                ready, _, _ = select.select([proc.stdout], [], [], max(0, deadline - time.monotonic()))
                if ready:
                    chunk = os.read(proc.stdout.fileno(), 4096)
                    if not chunk:
                        break
                    seen += chunk
            release.set()
            rest = finish(proc, timeout=10)
        if ws.errors:
            raise ws.errors[0]
        self.assertEqual(seen.decode().split("\n")[1:], ['{"progress":{"at":1}}', '{"progress":{"at":2}}', ""])
        self.assertEqual(rest.stdout, b"")
        self.assertEqual(rest.status, 0)

    def test_catalogue_answer_closes_and_drops_the_rest(self):
        frames = []

        def handler(conn):
            conn.handshake()
            conn.recv_message()
            conn.send_text(envelope(list_region={"regions": ["eu"]}, lookup={"id": "1", "dn": "x"}) +
                           "\n{\"x\":1}")
            frames.append(conn.recv_frame())
            conn.wait_closed(5)

        result, _ = run_against(handler, "-list-regions")
        self.assertEqual(frames[0].opcode, OP_CLOSE)
        self.assertEqual(frames[0].payload, b"\x03\xe8")
        # The lookup is never handed on and the second piece is never echoed.
        self.assertEqual(result.out_lines, ['{"send":{"list-region":{}}}',
                                            '{"list-region":{"regions":["eu"]},"lookup":{"id":"1","dn":"x"}}'])
        self.assertEqual(result.err_lines[1:], [])

    def test_preparation_error_closes(self):
        server = CheckServer()
        with WsServer(server.handle) as ws:
            result = run_client(client_args(ws, "-checks", "unknown"))
        self.assertEqual(server.close_frames, [b"\x03\xe8"])
        self.assertEqual(result.out_lines[-1], '{"prepare":{"err":"unknown check: unknown"}}')
        self.assertEqual(result.status, 0)


class PipeWatch:
    """The reading end of the client's standard output: what has come out of
    it so far, as whole lines, and how much waits in it now."""

    def __init__(self, fd):
        self.fd = fd
        self.lines = set()
        self._partial = b""

    def waiting(self):
        return struct.unpack("i", fcntl.ioctl(self.fd, termios.FIONREAD, b"\0\0\0\0"))[0]

    def take(self, n):
        """Reads `n` bytes that are in the pipe already."""
        while n > 0:
            chunk = os.read(self.fd, n)
            if not chunk:
                return
            n -= len(chunk)
            self._add(chunk)

    def take_until(self, done, deadline):
        """Reads whatever comes until done() holds, the pipe ends or the deadline passes."""
        while not done() and time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], max(0, deadline - time.monotonic()))
            if not ready:
                continue
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return
            self._add(chunk)

    def _add(self, chunk):
        *whole, self._partial = (self._partial + chunk).split(b"\n")
        self.lines.update(whole)


class BurstServer:
    """Waits for `go` after the first request, then sends the messages in one
    burst and collects what the client sends back, each keyed by the piece
    that caused it: a lookup reply by its lookup's line, the run request by
    the report that completed the preparation."""

    def __init__(self, messages, causes_by_id, run_cause):
        self.messages = messages
        self.causes_by_id = causes_by_id
        self.run_cause = run_cause
        self.go = threading.Event()
        self.causes = []  # in the order the client's envelopes arrived
        self.finished = threading.Event()

    def handle(self, conn):
        conn.handshake()
        conn.recv_message()
        if not self.go.wait(10):
            return
        conn.send_raw(b"".join(encode_frame(OP_TEXT, m) for m in self.messages))
        while len(self.causes) < len(self.causes_by_id) + 1:
            opcode, payload = conn.recv_message(20)
            if opcode == OP_CLOSE:
                break
            msg = json.loads(payload)
            if "lookup" in msg:
                self.causes.append(self.causes_by_id[msg["lookup"]["id"]])
            else:
                assert msg == {"check": {"all": True}}, msg
                self.causes.append(self.run_cause)
        self.finished.set()
        conn.send_close(1000)
        conn.wait_closed(5)


class EchoBeforeAction(unittest.TestCase):
    """Nothing the client does for a received piece comes before that piece's
    line is on standard output, even while standard output is slow."""

    def test_every_reply_finds_its_cause_on_standard_output(self):
        count = 1500

        def line(i):
            # Long names make long lines: a few of them fill the pipe.
            return envelope(lookup={"id": str(i), "dn": f"n{i}." + ("x" * 60 + ".") * 3 + "test"})

        # Lookups one per message, and one message where lookups sit among
        # reports and the report that completes the preparation makes the
        # client send the run request.
        ready = envelope(prepare={"done": True}, progress={"for": "ready"})
        mixed = [envelope(prepare={"total": 1})]
        for i in range(200, 300):
            mixed += [line(i), envelope(progress={"for": "x", "at": i})]
        mixed += [ready] + [line(i) for i in range(300, 350)]
        messages = ([line(i) for i in range(200)] + ["\n".join(mixed)]
                    + [line(i) for i in range(350, count)])
        server = BurstServer(messages, {str(i): line(i).encode() for i in range(count)}, ready.encode())

        # Standard output is a pipe of one page, filled just before the burst,
        # so that the client keeps stalling on it; at each stall, everything
        # the server has received so far must have its cause in the pipe.
        out_r, out_w = os.pipe()
        capacity = fcntl.fcntl(out_w, fcntl.F_SETPIPE_SZ, 4096)
        filler = os.open(f"/proc/self/fd/{out_w}", os.O_WRONLY | os.O_NONBLOCK)
        watch = PipeWatch(out_r)
        with dns.DnsResponder(dns.respond(dns.A("192.0.2.1"))) as resolver, \
                WsServer(server.handle, timeout=30) as ws, tempfile.TemporaryFile() as err:
            proc = subprocess.Popen([BIN] + client_args(ws, "-res", resolver.addr), stdin=subprocess.DEVNULL,
                                    stdout=out_w, stderr=err, env=clean_env())
            os.close(out_w)
            try:
                first = b'{"send":{"prepare":{"done":false,"total":0}}}'
                watch.take_until(lambda: first in watch.lines, time.monotonic() + 10)
                self.assertIn(first, watch.lines)
                try:
                    while True:
                        os.write(filler, b"#" * 63 + b"\n")
                except BlockingIOError:
                    pass
                os.close(filler)
                filler = None
                self.assertEqual(watch.waiting(), capacity)
                server.go.set()

                deadline = time.monotonic() + 60
                checks = 0
                while not server.finished.is_set() and time.monotonic() < deadline:
                    time.sleep(0.005)
                    received = list(server.causes)
                    watch.take(watch.waiting())
                    missing = [c for c in received if c not in watch.lines]
                    if missing:
                        self.fail(f"{len(missing)} of {len(received)} envelopes reached the server before the "
                                  f"line that caused them was on standard output, the first caused by "
                                  f"{missing[0][:60]!r}")
                    checks += 1
                watch.take_until(lambda: False, time.monotonic() + 10)
                status = proc.wait(10)
            finally:
                if filler is not None:
                    os.close(filler)
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                os.close(out_r)
            err.seek(0)
            stderr = err.read().decode()
        if ws.errors:
            raise ws.errors[0]
        self.assertEqual(len(server.causes), count + 1, stderr)
        self.assertGreater(checks, 3)
        self.assertTrue(all(line(i).encode() in watch.lines for i in range(count)))
        self.assertIn(b'{"send":{"check":{"all":true}}}', watch.lines)
        self.assertEqual(status, 0, stderr)



class Counting(unittest.TestCase):
    def test_run_requests_follow_the_counts(self):
        # Each step: a preparation report, and whether a run request follows it.
        steps = [
            ({"done": True}, False),         # counted before any total: count 1, total 0
            ({"total": 2}, False),           # total 2, count 1
            ({"done": True, "total": 9}, True),  # a done report's total is ignored: 2 == 2
            ({"total": 2}, True),            # level again
            ({"done": True}, False),         # count 3
            ({}, False),                     # no total: back to 0
            ({"total": 3}, True),
            ({"total": -3}, False),
        ]
        log = []

        def handler(conn):
            conn.handshake()
            conn.recv_message()
            for report, expect_run in steps:
                conn.send_text(envelope(prepare=report))
                if expect_run:
                    log.append(conn.recv_message(5))
            # Anything more would be an unexpected run request.
            conn.send_text(envelope(list={}))
            log.append(conn.recv_message(5))
            conn.wait_closed(5)

        result, _ = run_against(handler)
        run = (OP_TEXT, b'{"check":{"all":true}}')
        self.assertEqual(log, [run, run, run, (OP_CLOSE, b"\x03\xe8")])
        self.assertEqual(result.out_lines.count('{"send":{"check":{"all":true}}}'), 3)


class Ending(unittest.TestCase):
    def test_rating_ends_the_run_with_done(self):
        received = []

        def handler(conn):
            conn.handshake()
            conn.recv_message()
            conn.send_text(envelope(rating={"text": "ok", "class": "good"}) + "\n" + envelope(ua={"text": "x"}))
            received.append(conn.wait_closed(5))

        start = time.monotonic()
        result, ws = run_against(handler, "-done")
        self.assertLess(time.monotonic() - start, 5)
        self.assertEqual(result.out_lines[1:], ['{"rating":{"text":"ok","class":"good"}}'])
        self.assertEqual(result.err_lines[1:], [])
        self.assertEqual(received, [True])
        # No close frame: the connection was simply closed.
        self.assertFalse(any(f.opcode == OP_CLOSE for f in ws.conns[0].received))

    def test_rating_without_done_reads_on_until_the_server_closes(self):
        def handler(conn):
            conn.handshake()
            conn.recv_message()
            conn.send_text(envelope(rating={"text": "ok", "class": "good"}))
            conn.send_text(envelope(ua={"text": "after"}))
            conn.send_close(1001, "going away")
            conn.recv_message(5)

        result, ws = run_against(handler)
        self.assertEqual(result.out_lines[-1], '{"ua":{"text":"after"}}')
        self.assertEqual(result.err_lines[-1], "read: websocket: close 1001: going away")
        # The library answered the server's close frame with the same code.
        closes = [f for f in ws.conns[0].received if f.opcode == OP_CLOSE]
        self.assertEqual([f.payload for f in closes], [b"\x03\xe9"])
        self.assertEqual(result.status, 0)

    def test_protocol_fault_is_answered_with_1002(self):
        faults = [
            ("reserved bits", dict(opcode=OP_TEXT, payload=b"{}", rsv=2)),
            ("unknown opcode", dict(opcode=0x3, payload=b"")),
            ("fragmented ping", dict(opcode=0x9, payload=b"x", fin=False)),
            ("continuation with no message", dict(opcode=OP_CONT, payload=b"{}")),
            ("bad close code", dict(opcode=OP_CLOSE, payload=struct.pack("!H", 1005))),
        ]
        for name, frame in faults:
            with self.subTest(name):
                def handler(conn):
                    conn.handshake()
                    conn.recv_message()
                    conn.send_frame(**frame)
                    conn.recv_frame(5)
                    conn.wait_closed(5)

                result, ws = run_against(handler)
                closes = [f for f in ws.conns[0].received if f.opcode == OP_CLOSE]
                self.assertEqual(len(closes), 1)
                self.assertEqual(closes[0].payload[:2], b"\x03\xea")
                self.assertTrue(result.err_lines[-1].startswith("read: "), result.err_lines)
                self.assertEqual(result.status, 0)

    def test_pings_are_answered(self):
        pongs = []

        def handler(conn):
            conn.handshake()
            conn.recv_message()
            conn.send_frame(0x9, b"hello")
            pongs.append(conn.recv_frame(5))
            conn.send_close(1000)
            conn.wait_closed(5)

        run_against(handler)
        self.assertEqual((pongs[0].opcode, pongs[0].payload), (0xA, b"hello"))

    def test_first_frames_in_the_handshake_packet(self):
        def handler(conn):
            conn.read_request()
            conn.handshake(extra=b"\x81\x0b" + b'{"list":{}}')
            conn.recv_message()
            conn.wait_closed(5)

        result, _ = run_against(handler, "-list-checks")
        self.assertIn('{"list":{}}', result.out_lines)
        self.assertEqual(result.status, 0)


class Interrupts(unittest.TestCase):
    def interrupted(self, handler, *, after=0.5, twice=False, args=("-list-checks",)):
        with WsServer(handler) as ws:
            proc = start_client(client_args(ws, *args))
            time.sleep(after)
            proc.send_signal(signal.SIGINT)
            start = time.monotonic()
            if twice:
                time.sleep(0.2)
                proc.send_signal(signal.SIGINT)
            result = finish(proc, timeout=10)
            elapsed = time.monotonic() - start
        if ws.errors:
            raise ws.errors[0]
        return result, elapsed, ws

    def test_server_answers_the_close_at_once(self):
        def handler(conn):
            conn.handshake()
            conn.recv_message()
            op, payload = conn.recv_message(5)
            assert (op, payload) == (OP_CLOSE, b"\x03\xe8"), (op, payload)
            conn.send_close(1000)
            conn.wait_closed(5)

        result, _, _ = self.interrupted(handler)
        self.assertEqual(result.err_lines[1], "interrupt")
        # The run ended through the reader task taking the server's answer, not
        # through the end of the grace second.
        self.assertTrue(result.err_lines[2].startswith("read: websocket: close 1000"), result.err_lines)
        self.assertEqual(result.status, 0)

    def test_server_never_answers_the_close(self):
        def handler(conn):
            conn.handshake()
            conn.recv_message()
            conn.wait_closed(10)

        result, elapsed, _ = self.interrupted(handler, twice=True)
        # A second interrupt neither shortens the grace second nor logs again.
        self.assertEqual(result.err_lines[1:], ["interrupt"])
        self.assertGreaterEqual(elapsed, 0.9)
        self.assertLess(elapsed, 3)
        self.assertEqual(result.status, 0)

    def test_interrupt_during_the_dial_is_taken_afterwards(self):
        def handler(conn):
            conn.read_request()
            time.sleep(1.0)
            conn.handshake()
            conn.recv_message()
            conn.recv_message(5)
            conn.wait_closed(5)

        with WsServer(handler) as ws:
            proc = start_client(client_args(ws, "-list-checks"))
            time.sleep(0.3)
            proc.send_signal(signal.SIGINT)
            time.sleep(0.1)
            proc.send_signal(signal.SIGINT)
            result = finish(proc, timeout=10)
        self.assertEqual(result.err_lines[1:2], ["interrupt"])
        self.assertEqual(result.err_lines.count("interrupt"), 1)
        self.assertEqual(result.out_lines, ['{"send":{"list":{}}}'])
        closes = [f for f in ws.conns[0].received if f.opcode == OP_CLOSE]
        self.assertEqual(len(closes), 1)
        self.assertEqual(result.status, 0)

    def test_sigterm_is_not_caught(self):
        def handler(conn):
            conn.handshake()
            conn.recv_message()
            conn.wait_closed(10)

        with WsServer(handler) as ws:
            proc = start_client(client_args(ws, "-list-checks"))
            time.sleep(0.5)
            proc.send_signal(signal.SIGTERM)
            result = finish(proc, timeout=10)
        self.assertEqual(result.status, -signal.SIGTERM)
        self.assertEqual(result.err_lines[1:], [])


if __name__ == "__main__":
    unittest.main()
