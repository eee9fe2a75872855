"""A standard output that nobody reads (a pipe into a paused pager): it holds
up only the task that prints to it. Interrupts, the one-second limits, the
server's pings and close frames, the echo of what has gone out and the
hand-over of lookups all go on beside it.

The client's standard output is a pipe of one page that the test fills or
leaves unread; its standard error is a file. A "resolver" that never answers
makes every lookup fail after -res-timeout, so a reply comes when the test
expects it."""

import fcntl
import json
import os
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from checkserver import envelope
from harness import BIN, Result, clean_env
from wsserver import OP_CLOSE, OP_PING, OP_PONG, OP_TEXT, Closed, WsServer

F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)
REPORT = envelope(progress={"for": "trans_tcp", "at": 3, "fail": 0, "succ": 3})


class StalledClient:
    """The client with a one-page pipe as its standard output, which the test
    reads only at the end (or a file, when `stdout` is given), and a file as
    its standard error."""

    def __init__(self, ws, stdout=None, pipe_size=4096):
        self.silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # the resolver that never answers
        self.silent.bind(("127.0.0.1", 0))
        self.r, self.w = os.pipe()
        fcntl.fcntl(self.w, F_SETPIPE_SZ, pipe_size)
        self.err = tempfile.TemporaryFile()
        args = ["-addr", "127.0.0.1", "-port", str(ws.port), "-no-ssl",
                "-res", "127.0.0.1:%d" % self.silent.getsockname()[1], "-res-timeout", "1"]
        self.proc = subprocess.Popen([BIN] + args, stdin=subprocess.DEVNULL,
                                     stdout=self.w if stdout is None else stdout, stderr=self.err, env=clean_env())

    def wait_query(self, timeout=10):
        """Waits until the client has asked the resolver something."""
        self.silent.settimeout(timeout)
        self.silent.recvfrom(512)

    def fill(self):
        """Fills the pipe to the last byte, through a file description of the
        test's own (the client's must stay as it was handed over). Line feeds,
        so that the filling reads as empty lines."""
        fd = os.open("/proc/self/fd/%d" % self.w, os.O_WRONLY | os.O_NONBLOCK)
        try:
            for size in (4096, 512, 64, 8, 1):
                while True:
                    try:
                        os.write(fd, b"\n" * size)
                    except BlockingIOError:
                        break
        finally:
            os.close(fd)

    def ended_within(self, seconds):
        try:
            self.proc.wait(seconds)
            return True
        except subprocess.TimeoutExpired:
            return False

    def finish(self):
        """Ends the client if it still runs, then reads all that it printed."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        os.close(self.w)
        with os.fdopen(self.r, "rb") as out:
            stdout = out.read()
        self.err.seek(0)
        stderr = self.err.read()
        self.err.close()
        self.silent.close()
        return Result(self.proc.returncode, stdout, stderr)


def run(handler, act=None, stdout=None, pipe_size=4096):
    """Runs the client against handler(conn, client); act(client) runs
    meanwhile on this thread. Returns act's outcome and the client's."""
    started, served = threading.Event(), threading.Event()
    clients = []

    def serve(conn):
        try:
            started.wait(10)
            handler(conn, clients[0])
        finally:
            served.set()

    with WsServer(serve, timeout=20) as ws:
        clients.append(StalledClient(ws, stdout, pipe_size))
        started.set()
        try:
            outcome = act(clients[0]) if act else None
            served.wait(30)
        finally:
            result = clients[0].finish()
    if ws.errors:
        raise ws.errors[0]
    return outcome, result


class StalledOutput(unittest.TestCase):
    def test_interrupt(self):
        # The reader task is held up by its echo of 200 KB of reports; an
        # interrupt still logs, writes the close frame and ends the run one
        # second later, the server not answering.
        stalled = threading.Event()
        close = []

        def handler(conn, client):
            conn.handshake()
            conn.recv_message()
            conn.send_text("\n".join([REPORT] * 3000))
            stalled.set()
            f = conn.recv_frame(5)
            close.append((f.opcode, f.payload, time.monotonic()))
            conn.wait_closed(5)

        def act(client):
            self.assertTrue(stalled.wait(10))
            time.sleep(0.5)
            self.assertIsNone(client.proc.poll())
            client.proc.send_signal(signal.SIGINT)
            client.ended_within(8)
            return time.monotonic()

        ended, result = run(handler, act)
        self.assertEqual([c[:2] for c in close], [(OP_CLOSE, b"\x03\xe8")], "no close frame within 5 s")
        self.assertIn("interrupt", result.err_lines)
        self.assertEqual(result.status, 0)
        after = ended - close[0][2]
        self.assertGreater(after, 0.7)
        self.assertLess(after, 4, "the run did not end a second after the close frame")

    def test_ping_and_close_frame_while_a_worker_is_blocked_on_its_echo(self):
        # The reply goes out, and its echo finds standard output full: the
        # worker waits, holding the write lock. The reader task still answers
        # the server's ping and close frame, and the run ends.
        got = {}

        def handler(conn, client):
            conn.handshake()
            conn.recv_message()
            conn.send_text(envelope(lookup={"id": "1", "dn": "stalled.example"}))
            client.wait_query()  # the lookup's line is out, and its worker waits for the resolver
            client.fill()
            got["reply"] = conn.recv_message(5)
            time.sleep(0.3)
            conn.send_frame(OP_PING, b"are you there")
            got["pong"] = conn.recv_frame(5)
            conn.send_close(1000)
            got["close"] = conn.recv_frame(5)
            conn.wait_closed(5)

        ended, result = run(handler, lambda client: client.ended_within(20))
        op, payload = got["reply"]
        self.assertEqual(op, OP_TEXT)
        self.assertEqual(json.loads(payload)["lookup"]["id"], "1")
        self.assertEqual((got["pong"].opcode, got["pong"].payload), (OP_PONG, b"are you there"))
        self.assertEqual((got["close"].opcode, got["close"].payload), (OP_CLOSE, struct.pack("!H", 1000)))
        self.assertTrue(ended, "the client still ran after the server's close frame")
        self.assertEqual(result.err_lines[-1], "read: websocket: close 1000")
        self.assertEqual(result.status, 0)

    def test_replies_the_server_holds_are_echoed(self):
        # Replies of one frame each pour out in batches, and the server stops
        # reading. When the run ends (by the server's close frame, or by an
        # interrupt), every reply that reached the server whole has been
        # echoed: an echo waits for its own frame only. Standard output is a
        # file here, so that everything printed is kept.
        count = 2000
        for ending in ("close frame", "interrupt"):
            with self.subTest(ending):
                stuck = threading.Event()
                received = []

                def handler(conn, client):
                    conn.handshake()
                    conn.recv_message()
                    conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
                    conn.send_text("\n".join(envelope(lookup={"id": f"{i}:" + "p" * 3000, "dn": f"n{i}.example"})
                                             for i in range(count)))
                    time.sleep(3)  # the replies come after a second and fill the connection
                    if ending == "close frame":
                        conn.send_close(1000)
                    stuck.set()
                    client.ended_within(10)
                    # Now what the client handed to the network, in full.
                    try:
                        while True:
                            op, payload = conn.recv_message(5)
                            if op == OP_TEXT:
                                received.append(json.loads(payload)["lookup"]["id"].split(":")[0])
                    except (Closed, OSError):
                        pass

                def act(client):
                    self.assertTrue(stuck.wait(15))
                    if ending == "interrupt":
                        client.proc.send_signal(signal.SIGINT)
                    return client.ended_within(10)

                with tempfile.TemporaryFile() as out:
                    ended, result = run(handler, act, stdout=out)
                    out.seek(0)
                    echoed = [json.loads(line)["send"]["lookup"]["id"].split(":")[0]
                              for line in out.read().decode().splitlines() if line.startswith('{"send":{"lookup"')]
                self.assertTrue(ended, "the client still ran 10 s after the end of the run")
                self.assertLess(len(received), count, "the server never stopped the writes")
                self.assertGreater(len(received), 0)
                missing = sorted(set(received) - set(echoed), key=int)
                self.assertEqual(missing, [], f"{len(missing)} of {len(received)} replies at the server not echoed")
                self.assertEqual(result.status, 0)

    def test_lookup_handed_over_once_its_line_is_out(self):
        # A lookup and then 200 KB of reports in one message, with one free
        # page in the pipe: it takes the lookup's line and part of the
        # reports, and the lookup is handed over then, not once the whole run
        # is out. (A pipe takes a large write a page at a time.)
        got = {}

        def handler(conn, client):
            conn.handshake()
            conn.recv_message()
            conn.send_text("\n".join([envelope(lookup={"id": "first", "dn": "n.example"})] + [REPORT] * 3000))
            got["reply"] = conn.recv_message(8)

        run(handler, pipe_size=8192)
        op, payload = got["reply"]
        self.assertEqual(op, OP_TEXT)
        self.assertEqual(json.loads(payload)["lookup"]["id"], "first")


if __name__ == "__main__":
    unittest.main()
