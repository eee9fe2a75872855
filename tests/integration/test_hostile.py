"""Check servers and resolvers that misbehave on purpose: frames that break the
WebSocket rules, connections that drop part way through a frame, huge
messages, ping storms, a server that stops reading, ten thousand lookups in one
message and a resolver that floods the client with foreign IDs.

In every case the client must not crash or hang past its bounds, must log the
right line, exit with the right status and write nothing it should not."""

import json
import signal
import socket
import struct
import threading
import time
import unittest

from checkserver import envelope
from dnsresponder import A, Query, reply
from harness import Result, run_client, start_client
from wsserver import (OP_CLOSE, OP_CONT, OP_PING, OP_PONG, OP_TEXT, RSV1, Closed, WsServer, accept_value,
                      encode_frame)

OP_BINARY = 0x2
FIRST_ECHO = '{"send":{"prepare":{"done":false,"total":0}}}'
MARK = envelope(ua={"text": "before"})  # a harmless envelope sent ahead of the trouble


def client_args(ws, *extra):
    return ["-addr", "127.0.0.1", "-port", str(ws.port), "-no-ssl"] + list(extra)


def run_against(handler, *args, timeout=30):
    with WsServer(handler) as ws:
        result = run_client(client_args(ws, *args), timeout=timeout)
    if ws.errors:
        raise ws.errors[0]
    return result, ws


def close_code(payload):
    return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None


def frames_until_close(conn, timeout=5):
    """Every frame the client sends up to and including its close frame (or the
    end of the connection)."""
    frames = []
    try:
        while not frames or frames[-1].opcode != OP_CLOSE:
            frames.append(conn.recv_frame(timeout))
    except (Closed, OSError):
        pass
    return frames


def nothing_more(conn, timeout=5):
    """True when the client closes the connection, within `timeout`, without
    sending another byte."""
    if conn._buf:
        return False
    conn.sock.settimeout(timeout)
    try:
        return conn.sock.recv(65536) == b""
    except socket.timeout:
        return False
    except OSError:
        return True  # reset: nothing more came


class Drained:
    """A running client whose standard output and error are read all the time,
    so that its whole-line writes never block on a full pipe."""

    def __init__(self, args):
        self.proc = start_client(args)
        self._out, self._err = [], []
        self._threads = [threading.Thread(target=self._drain, args=(s, into), daemon=True)
                         for s, into in ((self.proc.stdout, self._out), (self.proc.stderr, self._err))]
        for t in self._threads:
            t.start()

    @staticmethod
    def _drain(stream, into):
        for chunk in iter(lambda: stream.read1(65536), b""):
            into.append(chunk)

    def output(self):
        """The chunks of standard output read so far."""
        return list(self._out)

    def finish(self, timeout):
        try:
            self.proc.wait(timeout)
        except Exception:
            self.proc.kill()
            self.proc.wait()
            raise
        for t in self._threads:
            t.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return Result(self.proc.returncode, b"".join(self._out), b"".join(self._err))


class ProtocolFaults(unittest.TestCase):
    """A frame that breaks RFC 6455 is answered with a close frame of status
    1002, the read fails ("read: ..."), nothing of the frame is echoed, and the
    run ends with status 0."""

    FAULTS = [
        ("RSV1 without compression", encode_frame(OP_TEXT, b"{}", rsv=4)),
        ("RSV2", encode_frame(OP_TEXT, b"{}", rsv=2)),
        ("RSV3", encode_frame(OP_BINARY, b"{}", rsv=1)),
        ("reserved bit on a ping", encode_frame(OP_PING, b"x", rsv=4)),
        ("non-control opcode 0x3", encode_frame(0x3, b"{}")),
        ("non-control opcode 0x7", encode_frame(0x7, b"")),
        ("control opcode 0xB", encode_frame(0xB, b"x")),
        ("control opcode 0xF", encode_frame(0xF, b"")),
        ("ping of 126 bytes", encode_frame(OP_PING, b"p" * 126)),
        ("pong of 126 bytes", encode_frame(OP_PONG, b"p" * 126)),
        ("close of 126 bytes", encode_frame(OP_CLOSE, struct.pack("!H", 1000) + b"r" * 124)),
        ("fragmented ping", encode_frame(OP_PING, b"a", fin=False) + encode_frame(OP_CONT, b"b")),
        ("fragmented pong", encode_frame(OP_PONG, b"a", fin=False)),
        ("fragmented close", encode_frame(OP_CLOSE, struct.pack("!H", 1000), fin=False)),
        ("masked text frame", encode_frame(OP_TEXT, b"{}", mask_key=b"\x11\x22\x33\x44")),
        ("masked ping", encode_frame(OP_PING, b"x", mask_key=b"\x11\x22\x33\x44")),
        ("continuation with no message", encode_frame(OP_CONT, b"{}")),
        ("new message inside a fragmented one",
         encode_frame(OP_TEXT, b'{"ua":', fin=False) + encode_frame(OP_TEXT, b"{}")),
        ("close reason not UTF-8", encode_frame(OP_CLOSE, struct.pack("!H", 1000) + b"bad \xff")),
        ("close reason with a surrogate", encode_frame(OP_CLOSE, struct.pack("!H", 1000) + b"\xed\xa0\x80")),
        ("ping of 126 bytes, 16-bit length", b"\x89\x7e" + struct.pack("!H", 126) + b"p" * 126),
    ]

    def provoke(self, fault):
        frames = []

        def handler(conn):
            conn.handshake()
            conn.recv_message()
            conn.send_text(MARK)
            conn.send_raw(fault)
            frames.extend(frames_until_close(conn))
            conn.wait_closed(5)

        result, _ = run_against(handler)
        return result, frames

    def test_faults_are_answered_with_1002(self):
        for name, fault in self.FAULTS:
            with self.subTest(name):
                result, frames = self.provoke(fault)
                self.assertEqual(result.status, 0, result)
                self.assertEqual([f.opcode for f in frames], [OP_CLOSE], result)
                self.assertEqual(close_code(frames[0].payload), 1002)
                self.assertTrue(result.err_lines[-1].startswith("read: "), result.err_lines)
                self.assertEqual(len(result.err_lines), 2, result.err_lines)
                self.assertEqual(result.out_lines, [FIRST_ECHO, MARK])

    def test_the_1002_close_frame_gives_a_reason(self):
        # The reason describes the fault, and the whole body stays within the
        # 125 bytes of a control frame.
        picked = {"RSV1 without compression", "control opcode 0xB", "ping of 126 bytes", "masked text frame"}
        for name, fault in self.FAULTS:
            if name not in picked:
                continue
            with self.subTest(name):
                _, frames = self.provoke(fault)
                (close,) = frames
                self.assertEqual(close_code(close.payload), 1002)
                self.assertGreater(len(close.payload), 2, "no reason given")
                self.assertLessEqual(len(close.payload), 125)
                close.payload[2:].decode("utf-8")

    def test_close_codes_from_the_server(self):
        # Valid codes are answered with the same code and name it in the log
        # line; any other code is a protocol fault.
        valid = [1000, 1001, 1002, 1003, 1007, 1008, 1010, 1011, 1012, 1013, 3000, 4000, 4999]
        invalid = [0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2000, 2999, 5000, 65535]
        for code in valid + invalid:
            with self.subTest(code=code):
                result, frames = self.provoke(encode_frame(OP_CLOSE, struct.pack("!H", code) + b"bye"))
                self.assertEqual([f.opcode for f in frames], [OP_CLOSE], result)
                self.assertEqual(result.status, 0)
                if code in valid:
                    self.assertEqual(frames[0].payload, struct.pack("!H", code))
                    self.assertEqual(result.err_lines[-1], f"read: websocket: close {code}: bye")
                else:
                    self.assertEqual(close_code(frames[0].payload), 1002, result)
                    self.assertTrue(result.err_lines[-1].startswith("read: "), result.err_lines)

    def test_close_frame_without_a_status_code_is_answered_with_an_empty_one(self):
        # A body of one byte is too short for a status code: the same as none.
        for body in (b"", b"\x03"):
            with self.subTest(body=body):
                result, frames = self.provoke(encode_frame(OP_CLOSE, body))
                self.assertEqual([(f.opcode, f.payload) for f in frames], [(OP_CLOSE, b"")], result)
                self.assertEqual(result.err_lines[-1], "read: websocket: close 1005", result.err_lines)
                self.assertEqual(result.status, 0)

    def test_text_that_is_not_utf8_is_read_as_it_is(self):
        # The frames do not check text for UTF-8: the bytes are echoed as they
        # came, and the envelope reader turns what is not UTF-8 into U+FFFD,
        # which the lookup's reply carries back. Checked on the whole message
        # too, so a character cut at the message's end changes nothing.
        lookup = b'{"lookup":{"id":"a\xffb\xed\xa0\x80c","dn":"n1.example"}}'
        cut = [(OP_TEXT, b'{"ua":{"te', False), (OP_CONT, b'xt":"\xc3', False), (OP_CONT, b'"}}', True)]
        replies = []

        def handler(conn):
            conn.handshake()
            conn.recv_message()
            for opcode, payload, fin in cut:
                conn.send_frame(opcode, payload, fin=fin)
            conn.send_frame(OP_TEXT, lookup)
            op, payload = conn.recv_message()
            replies.append((op, payload))
            conn.send_close(1000)
            frames_until_close(conn)
            conn.wait_closed(5)

        with LoopbackResolver() as dns, WsServer(handler) as ws:
            result = run_client(client_args(ws, "-res", dns.addr))
        if ws.errors:
            raise ws.errors[0]
        lines = result.stdout.split(b"\n")
        self.assertEqual(lines[1], b'{"ua":{"text":"\xc3"}}')
        self.assertEqual(lines[2], lookup)
        (op, payload), = replies
        self.assertEqual(op, OP_TEXT)
        reply = json.loads(payload)["lookup"]
        self.assertEqual(reply["id"], "a\ufffdb\ufffd\ufffd\ufffdc")
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(result.err_lines[-1], "read: websocket: close 1000")
        self.assertEqual(result.status, 0)

    def test_lengths_in_a_longer_form_than_needed(self):
        # A length may be written in a longer form than it needs: it is read
        # as it is given, and the run goes on.
        messages = [envelope(ua={"text": "sixteen"}).encode(), envelope(ua={"text": "sixty-four"}).encode()]
        pongs = []

        def handler(conn):
            conn.handshake()
            conn.recv_message()
            conn.send_raw(b"\x81\x7e" + struct.pack("!H", len(messages[0])) + messages[0])
            conn.send_raw(b"\x89\x7f" + struct.pack("!Q", 4) + b"ping")
            conn.send_raw(b"\x81\x7f" + struct.pack("!Q", len(messages[1])) + messages[1])
            pongs.append(conn.recv_frame())
            conn.send_close(1000)
            frames_until_close(conn)
            conn.wait_closed(5)

        result, _ = run_against(handler)
        self.assertEqual(result.out_lines, [FIRST_ECHO] + [m.decode() for m in messages])
        self.assertEqual([(f.opcode, f.payload) for f in pongs], [(OP_PONG, b"ping")])
        self.assertEqual(result.err_lines[-1], "read: websocket: close 1000")
        self.assertEqual(result.status, 0)

    def test_compressed_message_that_does_not_inflate(self):
        # Not a fault of the frames: the read fails with the inflater's words,
        # and the client goes without writing a close frame.
        frames = []

        def handler(conn):
            conn.read_request()
            conn.handshake(headers=[
                ("Upgrade", "websocket"), ("Connection", "Upgrade"),
                ("Sec-WebSocket-Accept", accept_value(conn.header("Sec-WebSocket-Key"))),
                ("Sec-WebSocket-Extensions",
                 "permessage-deflate; server_no_context_takeover; client_no_context_takeover")])
            conn.recv_message()
            conn.send_text(MARK, compress=True)
            conn.send_frame(OP_TEXT, b"\xff\xff\xff", rsv=RSV1)
            frames.extend(frames_until_close(conn))

        result, _ = run_against(handler)
        self.assertEqual(frames, [], "the client wrote after the message")
        self.assertEqual(result.out_lines, [FIRST_ECHO, MARK])
        self.assertEqual(result.err_lines[-1], "read: invalid block type", result.err_lines)
        self.assertEqual(len(result.err_lines), 2, result.err_lines)
        self.assertEqual(result.status, 0)

    def test_character_split_across_frames_is_utf8(self):
        text = '{"ua":{"text":"\u00e9"}}'.encode("utf-8")
        cut = text.index(b"\xc3") + 1

        def handler(conn):
            conn.handshake()
            conn.recv_message()
            conn.send_frame(OP_TEXT, text[:cut], fin=False)
            conn.send_frame(OP_CONT, text[cut:])
            conn.send_close(1000)
            frames_until_close(conn)
            conn.wait_closed(5)

        result, _ = run_against(handler)
        self.assertEqual(result.stdout.split(b"\n")[1], text)
        self.assertEqual(result.err_lines[-1], "read: websocket: close 1000")

    def test_huge_declared_frame_length(self):
        # A header that announces far more than will ever come must not make
        # the client allocate it up front: the server then simply goes away.
        for length in (1 << 36, 1 << 40, (1 << 63) - 1, 1 << 63 | 2, (1 << 64) - 1):
            with self.subTest(length=length):
                def handler(conn):
                    conn.handshake()
                    conn.recv_message()
                    conn.send_raw(b"\x81\x7f" + struct.pack("!Q", length) + b'{"ua":')
                    time.sleep(0.5)

                result, _ = run_against(handler)
                self.assertEqual(result.status, 0, result)
                self.assertTrue(result.err_lines[-1].startswith("read: "), result.err_lines)
                self.assertEqual(result.out_lines, [FIRST_ECHO])


class Disconnects(unittest.TestCase):
    """The server goes away part way through a frame: the read fails, nothing of
    the unfinished message is echoed, no close frame is written, status 0."""

    CUTS = [
        ("after the first header byte", b"\x81"),
        ("inside the 16-bit length", b"\x81\x7e\x01"),
        ("inside the 64-bit length", b"\x81\x7f\x00\x00\x00"),
        ("inside the payload", b"\x81\x7e\x01\x00" + b'{"ua":{"text":"' + b"x" * 40),
        ("between two fragments", encode_frame(OP_TEXT, b'{"ua":', fin=False)),
        ("inside a ping", b"\x89\x05ab"),
        ("inside a close frame", b"\x88\x05\x03\xe8"),
    ]

    def cut(self, data, reset):
        after = []

        def handler(conn):
            conn.handshake()
            conn.recv_message()
            conn.send_text(MARK)
            conn.send_raw(data)
            if reset:
                conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.sock.close()
                return
            conn.sock.shutdown(socket.SHUT_WR)
            after.append(nothing_more(conn))

        result, _ = run_against(handler)
        return result, after

    def test_cuts(self):
        for name, data in self.CUTS:
            for reset in (False, True):
                with self.subTest(name, reset=reset):
                    result, after = self.cut(data, reset)
                    self.assertEqual(result.status, 0, result)
                    self.assertEqual(result.out_lines, [FIRST_ECHO, MARK])
                    self.assertEqual(len(result.err_lines), 2, result.err_lines)
                    self.assertTrue(result.err_lines[-1].startswith("read: "), result.err_lines)
                    if not reset:
                        self.assertEqual(after, [True], "the client wrote after the server's end")


class Volume(unittest.TestCase):
    def test_hundred_megabyte_message(self):
        size = 100 << 20
        head, tail = b'{"ua":{"text":"', b'"}}'
        payload = head + b"x" * (size - len(head) - len(tail)) + tail

        def handler(conn):
            conn.handshake()
            conn.recv_message()
            conn.send_raw(encode_frame(OP_TEXT, payload))
            conn.send_text(MARK)
            conn.send_close(1000)
            frames_until_close(conn, timeout=60)
            conn.wait_closed(10)

        result, _ = run_against(handler, timeout=120)
        self.assertEqual(result.status, 0)
        self.assertEqual(result.err_lines[-1], "read: websocket: close 1000")
        lines = result.stdout.split(b"\n")
        self.assertEqual(len(result.stdout), len(FIRST_ECHO) + len(payload) + len(MARK) + 3)
        self.assertEqual(lines[1] == payload, True, "the echo differs from the message")
        self.assertEqual(lines[2], MARK.encode())

    def test_ping_storm(self):
        count = 20000
        pongs = []

        def handler(conn):
            conn.handshake()
            conn.recv_message()
            storm = b"".join(encode_frame(OP_PING, struct.pack("!I", i)) for i in range(count))
            sender = threading.Thread(target=conn.send_raw, args=(storm + encode_frame(OP_TEXT, MARK),))
            sender.start()
            try:
                while len(pongs) < count:
                    f = conn.recv_frame(10)
                    if f.opcode != OP_PONG:
                        break
                    pongs.append(f.payload)
            finally:
                sender.join(30)
            conn.send_close(1000)
            frames_until_close(conn)
            conn.wait_closed(5)

        start = time.monotonic()
        result, _ = run_against(handler, timeout=60)
        self.assertLess(time.monotonic() - start, 60)
        self.assertEqual(len(pongs), count)
        self.assertEqual(pongs, [struct.pack("!I", i) for i in range(count)])
        self.assertEqual(result.out_lines, [FIRST_ECHO, MARK])
        self.assertEqual(result.err_lines[-1], "read: websocket: close 1000")
        self.assertEqual(result.status, 0)

    def test_fragments_with_pings_between(self):
        # A message of a thousand fragments, a ping after each: one echo line
        # for the whole message, and every ping answered on the way.
        parts = [envelope(ua={"text": "y" * 5000})[i:i + 5] for i in range(0, 5020, 5)]
        parts = [p for p in parts if p]
        whole = "".join(parts)
        pongs = []

        def handler(conn):
            conn.handshake()
            conn.recv_message()
            data = b""
            for i, part in enumerate(parts):
                opcode = OP_TEXT if i == 0 else OP_CONT
                data += encode_frame(opcode, part, fin=i == len(parts) - 1)
                data += encode_frame(OP_PING, str(i))
            conn.send_raw(data)
            while len(pongs) < len(parts):
                pongs.append(conn.recv_frame(10).payload)
            conn.send_close(1000)
            frames_until_close(conn)
            conn.wait_closed(5)

        result, _ = run_against(handler)
        self.assertEqual(pongs, [str(i).encode() for i in range(len(parts))])
        self.assertEqual(result.out_lines, [FIRST_ECHO, whole])
        self.assertEqual(result.status, 0)


class StalledServer(unittest.TestCase):
    """The server hands out lookups whose replies are large and then stops
    reading: the replies fill the connection, and the write under way holds
    the write lock and the frame lock for as long as the server reads
    nothing. What the client writes on its own meanwhile (a pong, a close
    frame) has one second, the wait for those locks included."""

    COUNT, PAD = 300, 64 << 10

    def stalled_run(self, act):
        """Runs the client until its writes are stuck, then act(client, conn)
        from this thread; the server reads nothing until act has returned.
        Returns act's result and the client's."""
        stalled, release = threading.Event(), threading.Event()
        conns = []

        def handler(conn):
            conn.handshake()
            conn.recv_message()
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
            conn.send_text("\n".join(envelope(lookup={"id": f"{i}:" + "p" * self.PAD, "dn": f"n{i}.example"})
                                     for i in range(self.COUNT)))
            conns.append(conn)
            stalled.set()
            release.wait(30)
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

        with LoopbackResolver() as dns, WsServer(handler) as ws:
            client = Drained(client_args(ws, "-res", dns.addr))
            try:
                self.assertTrue(stalled.wait(20))
                self.assertEqual(dns.wait_queries(self.COUNT, 20), self.COUNT)
                time.sleep(1.0)  # the replies go out until the connection is full
                self.assertIsNone(client.proc.poll())
                outcome = act(client, conns[0])
            finally:
                release.set()
            result = client.finish(15)
        if ws.errors:
            raise ws.errors[0]
        sent = [l for l in result.out_lines if l.startswith('{"send":{"lookup"')]
        self.assertLess(len(sent), self.COUNT, "the writes never got stuck")
        return outcome, result

    @staticmethod
    def seconds_until(condition, limit):
        """Seconds until condition() holds, polled; None if it does not within limit."""
        start = time.monotonic()
        while time.monotonic() - start < limit:
            if condition():
                return time.monotonic() - start
            time.sleep(0.02)
        return None

    def test_interrupt_while_writes_are_backed_up(self):
        # The close frame of an interrupt waits behind the stuck write for one
        # second at most; then it counts as a close frame that cannot be
        # written, and the run ends at once.
        def act(client, conn):
            client.proc.send_signal(signal.SIGINT)
            return self.seconds_until(lambda: client.proc.poll() is not None, 6)

        elapsed, result = self.stalled_run(act)
        self.assertIsNotNone(elapsed, "the client still ran 6 s after the interrupt")
        self.assertGreater(elapsed, 0.9)
        self.assertLess(elapsed, 3)
        self.assertEqual(result.status, 0)
        self.assertEqual(result.err_lines.count("write close: websocket: write timed out"), 1, result.err_lines[-5:])
        self.assertLess(result.err_lines.index("interrupt"),
                        result.err_lines.index("write close: websocket: write timed out"))
        self.assertFalse([l for l in result.err_lines if l.startswith("read: ")], result.err_lines[-5:])

    def test_ping_and_close_frame_while_writes_are_backed_up(self):
        # The pong cannot go out within its second and is dropped; the message
        # behind the ping is echoed all the same. The answer to the server's
        # close frame is given up after its second too, and the run ends.
        def act(client, conn):
            conn.send_raw(encode_frame(OP_PING, b"are you there") + encode_frame(OP_TEXT, MARK))
            echoed = self.seconds_until(lambda: MARK.encode() in b"".join(client.output()), 6)
            conn.send_close(1000, "bye")
            ended = self.seconds_until(lambda: client.proc.poll() is not None, 6)
            return echoed, ended

        (echoed, ended), result = self.stalled_run(act)
        self.assertIsNotNone(echoed, "the message behind the ping was not echoed within 6 s")
        self.assertGreater(echoed, 0.9)
        self.assertLess(echoed, 3)
        self.assertIsNotNone(ended, "the client still ran 6 s after the server's close frame")
        self.assertGreater(ended, 0.9)
        self.assertLess(ended, 3)
        self.assertEqual(result.err_lines[-1], "read: websocket: close 1000: bye")
        self.assertEqual(result.status, 0)


class Lookups(unittest.TestCase):
    def test_ten_thousand_lookups_in_one_message(self):
        count = 10000
        replies = []

        def handler(conn):
            conn.handshake()
            conn.recv_message()
            conn.send_text("\n".join(envelope(lookup={"id": str(i), "dn": f"n{i}.example"}) for i in range(count)))
            deadline = time.monotonic() + 90
            while len(replies) < count and time.monotonic() < deadline:
                op, payload = conn.recv_message(30)
                if op == OP_TEXT:
                    replies.append(json.loads(payload))
            conn.send_close(1000)
            frames_until_close(conn)
            conn.wait_closed(5)

        with LoopbackResolver() as dns, WsServer(handler) as ws:
            result = run_client(client_args(ws, "-res", dns.addr, "-res-timeout", "20"), timeout=150)
        if ws.errors:
            raise ws.errors[0]
        ids = sorted(int(r["lookup"]["id"]) for r in replies)
        self.assertEqual(ids, list(range(count)))
        self.assertEqual([r for r in replies if not r["lookup"].get("ok")][:3], [])
        for r in replies:
            self.assertEqual(r["lookup"]["dn"], f"n{r['lookup']['id']}.example")
        self.assertEqual(sorted(q.name for q in dns.queries), sorted(f"n{i}.example." for i in range(count)))
        self.assertEqual(sum(l.startswith('{"send":{"lookup"') for l in result.out_lines), count)
        self.assertEqual(result.err_lines[-1], "read: websocket: close 1000")
        self.assertEqual(result.status, 0)

    def test_connection_cut_while_replies_pour_out(self):
        # Replies that wait for the write lock go out together. When the
        # connection breaks under them, each lookup must still end as if its
        # reply had been written alone: echoed once its frame went out, or
        # logged as failed, never echoed twice; and the echo lines follow the
        # order of the wire, so what the server got is the start of the echoed
        # sequence. (The read fails on the same reset, which ends the run, so
        # how many writes fail before the end varies.)
        count, keep = 3000, 200
        received = []

        def handler(conn):
            conn.handshake()
            conn.recv_message()
            conn.send_text("\n".join(envelope(lookup={"id": str(i), "dn": f"n{i}.example"}) for i in range(count)))
            while len(received) < keep:
                op, payload = conn.recv_message(30)
                if op == OP_TEXT:
                    received.append(json.loads(payload)["lookup"]["id"])
            # Reset, not a clean close: the writes still under way fail.
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()

        with LoopbackResolver() as dns, WsServer(handler) as ws:
            result = run_client(client_args(ws, "-res", dns.addr, "-res-timeout", "20"), timeout=60)
        if ws.errors:
            raise ws.errors[0]
        echoed = [json.loads(l)["send"]["lookup"]["id"] for l in result.out_lines
                  if l.startswith('{"send":{"lookup"')]
        self.assertEqual(received, echoed[:keep])
        self.assertEqual(len(set(echoed)), len(echoed))
        self.assertLessEqual(len(echoed), count)
        self.assertTrue(all(l.startswith(("send conn.WriteMessage(): ", "read: ", "connecting to "))
                            for l in result.err_lines), result.err_lines[:5])
        self.assertEqual(sum(l.startswith("read: ") for l in result.err_lines), 1)
        self.assertEqual(result.status, 0)


class LoopbackResolver:
    """A UDP resolver on 127.0.0.1 built for volume and abuse: it answers
    every query at once with an A record, except that it never answers names
    under "quiet." and answers names under "flood." with a stream of replies
    under IDs other than the query's for `flood_seconds`. Its receive buffer
    is large, so that a burst of queries is not dropped before it is read."""

    def __init__(self, flood_seconds=0):
        self.flood_seconds = flood_seconds
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.addr = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.queries = []
        self.flooded = 0
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._serve, daemon=True)]

    def __enter__(self):
        self._threads[0].start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._threads:
            t.join(10)
        self.sock.close()

    def wait_queries(self, count, timeout):
        """The number of queries received, once it reaches `count` or `timeout` passes."""
        deadline = time.monotonic() + timeout
        while len(self.queries) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return len(self.queries)

    def _serve(self):
        while not self._stop.is_set():
            try:
                data, source = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            query = Query(data, source)
            self.queries.append(query)
            if query.name.startswith("flood."):
                t = threading.Thread(target=self._flood, args=(query,), daemon=True)
                self._threads.append(t)
                t.start()
            elif not query.name.startswith("quiet."):
                self.sock.sendto(reply(query, [A("192.0.2.1")]), source)

    def _flood(self, query):
        # Built ahead, so that the loop does nothing but send: the flood has
        # to outpace the client's reading to keep its socket busy. The IDs are
        # never the query's own: the offsets run over 1..1024.
        batch = [reply(query, [A("192.0.2.66")], id=query.id + k) for k in range(1, 1025)]
        end = time.monotonic() + self.flood_seconds
        sent = 0
        while time.monotonic() < end and not self._stop.is_set():
            for data in batch:
                try:
                    self.sock.sendto(data, query.source)
                except OSError:
                    pass  # the client's socket is gone, or its buffer is full
            sent += len(batch)
        self.flooded += sent


class ForeignIdFlood(unittest.TestCase):
    def test_flood_until_the_deadline(self):
        # Replies under foreign IDs keep coming past the deadline: the lookup
        # still fails with the time-out (the same text as for a resolver that
        # never answers) once its time is up, and other lookups are unhindered.
        timeout = 2
        arrivals = {}

        def handler(conn):
            conn.handshake()
            conn.recv_message()
            start = time.monotonic()
            conn.send_text("\n".join(envelope(lookup={"id": name, "dn": name})
                                     for name in ("flood.example", "quiet.example", "ok.example")))
            while len(arrivals) < 3:
                op, payload = conn.recv_message(15)
                msg = json.loads(payload)
                arrivals[msg["lookup"]["id"]] = (time.monotonic() - start, msg["lookup"])
            conn.send_close(1000)
            frames_until_close(conn)
            conn.wait_closed(5)

        with LoopbackResolver(flood_seconds=timeout + 3) as dns, WsServer(handler) as ws:
            result = run_client(client_args(ws, "-res", dns.addr, "-res-timeout", str(timeout)), timeout=30)
        if ws.errors:
            raise ws.errors[0]

        self.assertGreater(dns.flooded, 1000)
        ok_at, ok = arrivals["ok.example"]
        flood_at, flood = arrivals["flood.example"]
        quiet_at, quiet = arrivals["quiet.example"]
        self.assertTrue(ok["ok"])
        self.assertLess(ok_at, 1.0)
        self.assertFalse(quiet.get("ok"))
        self.assertFalse(flood.get("ok"))
        self.assertEqual(flood["err"], quiet["err"])
        self.assertGreater(flood_at, timeout - 0.2)
        self.assertLess(flood_at, timeout + 1.0, "the flood held the lookup past its deadline")
        # One A query each, sent once; a time-out never leads to an AAAA query.
        self.assertEqual(sorted(q.name for q in dns.queries), ["flood.example.", "ok.example.", "quiet.example."])
        self.assertEqual(result.err_lines[-1], "read: websocket: close 1000")
        self.assertEqual(result.status, 0)


if __name__ == "__main__":
    unittest.main()
