#!/usr/bin/python3
"""End-to-end benchmarks of the client against local servers on loopback.
Each prints one line: the client's figure and its ratio to a peer program
measured against the same servers in the same run.

    bench.py lookups|probe|inflight|echo [--bin PATH] [--rounds N]

  lookups   direct lookups (-res) against a local unbound; peer: dnsperf
  probe     lookups through the HTTPS probe against a local nginx; peer: curl
  inflight  lookups held in flight by a resolver that never answers: memory
            and descriptors of the client, no peer
  echo      one big message of server reports echoed to a file; peer: cat

The check-server side is driven from Python over a raw socket: every frame the
server sends is built before the clock starts and goes out in one sendall from
a thread of its own, and replies are only cut into frames and counted. Each
line ends with the CPU share the driver itself used over the measured span, so
that a driver at its limit shows. Every wait is bounded; every server started
here is stopped before the script returns."""

import argparse
import base64
import contextlib
import hashlib
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
import harness  # noqa: E402  (free ports, the test CA, daemon(), a clean environment)

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
RATING = b'{"rating":{"text":"bench over","class":"A"}}'
# Words run before the client, to profile it (--prefix).
PREFIX = []


# ---- the check-server side ---------------------------------------------------


def text_frame(payload):
    n = len(payload)
    if n <= 125:
        head = struct.pack("!BB", 0x81, n)
    elif n <= 0xFFFF:
        head = struct.pack("!BBH", 0x81, 126, n)
    else:
        head = struct.pack("!BBQ", 0x81, 127, n)
    return head + payload


def unmask(body, key):
    # One big-integer XOR instead of a Python loop over the bytes.
    n = len(body)
    keys = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(body, "little") ^ int.from_bytes(keys, "little")).to_bytes(n, "little")


class WsConn:
    """The server end of one client connection: handshake, whole messages in,
    prebuilt bytes out."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.pos = 0

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("the client sent nothing in time")
        self.sock.settimeout(left)
        data = self.sock.recv(1 << 20)
        if not data:
            raise EOFError("the client closed the connection")
        if self.pos > (1 << 20):
            del self.buf[:self.pos]
            self.pos = 0
        self.buf += data

    def handshake(self, deadline):
        while b"\r\n\r\n" not in self.buf:
            self._fill(deadline)
        head, _, rest = bytes(self.buf).partition(b"\r\n\r\n")
        self.buf = bytearray(rest)
        key = re.search(rb"(?im)^sec-websocket-key:\s*(\S+)", head).group(1)
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        self.sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")

    def _frame(self, deadline):
        """The next frame as (fin, opcode, payload), waiting for it until `deadline`."""
        while True:
            b, p = self.buf, self.pos
            if len(b) - p >= 2:
                n = b[p + 1] & 0x7F
                at = p + 2
                if n == 126:
                    n, at = (struct.unpack_from("!H", b, at)[0], at + 2) if len(b) - p >= 4 else (None, at)
                elif n == 127:
                    n, at = (struct.unpack_from("!Q", b, at)[0], at + 8) if len(b) - p >= 10 else (None, at)
                masked = b[p + 1] & 0x80
                if n is not None and len(b) - at >= n + (4 if masked else 0):
                    body_at = at + 4 if masked else at
                    body = bytes(b[body_at:body_at + n])
                    if masked:
                        body = unmask(body, bytes(b[at:at + 4]))
                    self.pos = body_at + n
                    return bool(b[p] & 0x80), b[p] & 0x0F, body
            self._fill(deadline)

    def raw_frames(self, count, deadline):
        """The next `count` frames, each as (first byte, masking key, masked
        payload), with nothing unmasked: the least work per frame, so that
        counting a fast client's replies does not slow the count down."""
        frames = []
        while len(frames) < count:
            b, p = self.buf, self.pos
            while len(frames) < count and len(b) - p >= 2:
                n = b[p + 1] & 0x7F
                at = p + 2
                if n == 126:
                    if len(b) - p < 4:
                        break
                    n, at = (b[at] << 8) | b[at + 1], at + 2
                elif n == 127:
                    if len(b) - p < 10:
                        break
                    n, at = struct.unpack_from("!Q", b, at)[0], at + 8
                key_len = 4 if b[p + 1] & 0x80 else 0
                if len(b) - at < n + key_len:
                    break
                frames.append((b[p], bytes(b[at:at + key_len]), bytes(b[at + key_len:at + key_len + n])))
                p = at + key_len + n
            self.pos = p
            if len(frames) < count:
                self._fill(deadline)
        return frames

    def message(self, deadline):
        """The next data message's payload; None for a close frame."""
        fin, opcode, payload = self._frame(deadline)
        while not fin:
            fin, _, more = self._frame(deadline)
            payload += more
        return None if opcode == 0x8 else payload

    def send_in_background(self, data):
        """Sends `data` from a thread of its own; join the thread returned."""
        t = threading.Thread(target=self._send_all, args=(data,), daemon=True)
        t.start()
        return t

    def _send_all(self, data):
        # A socket object of its own: the reader's short time-outs must not
        # cut a long send short.
        with contextlib.suppress(OSError), self.sock.dup() as out:
            out.settimeout(60)
            out.sendall(data)


class Client:
    """The client under test, talking to a listener of ours, its output in files."""

    def __init__(self, binary, extra, workdir, env=None, timeout=60.0):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        port = self.listener.getsockname()[1]
        self.out_path = os.path.join(workdir, "client.out")
        self.err_path = os.path.join(workdir, "client.err")
        self.deadline = time.monotonic() + timeout
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                PREFIX + [binary, "-addr", "127.0.0.1", "-port", str(port), "-no-ssl", "-done", "-suite", "bench"]
                + extra, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                env=env if env is not None else harness.clean_env())
        self.cpu = None
        self.conn = None

    def connect(self):
        """Accepts the client, answers its handshake and takes its first request."""
        self.listener.settimeout(max(0.1, self.deadline - time.monotonic()))
        sock, _ = self.listener.accept()
        self.listener.close()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn = WsConn(sock)
        self.conn.handshake(self.deadline)
        first = self.conn.message(self.deadline)
        if not first or b'"prepare"' not in first:
            raise RuntimeError(f"unexpected first request {first!r}")
        return self.conn

    def wait(self, timeout=30.0):
        """Waits for the client to exit (killing it past `timeout`); its CPU seconds."""
        end = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid == self.proc.pid:
                self.proc.returncode = os.waitstatus_to_exitcode(status)
                self.cpu = usage.ru_utime + usage.ru_stime
                return self.cpu
            if time.monotonic() > end:
                self.proc.kill()
                self.proc.wait()
                raise TimeoutError("the client did not exit in time")
            time.sleep(0.0005)

    def close(self):
        if self.proc.returncode is None:
            with contextlib.suppress(ProcessLookupError):
                self.proc.kill()
            self.proc.wait()
        if self.conn is not None:
            self.conn.sock.close()
        self.listener.close()

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


def lookup_frames(names):
    return b"".join(text_frame(b'{"lookup":{"id":"%d","dn":"%s"}}' % (i, n.encode()))
                    for i, n in enumerate(names))


def run_lookups(binary, names, extra, workdir, env=None, timeout=60.0):
    """One client run that gets every lookup at once and answers them all.
    Returns (seconds from the first byte sent to the last reply, replies
    that succeeded, client CPU seconds, driver CPU seconds)."""
    frames = lookup_frames(names)
    client = Client(binary, extra, workdir, env, timeout)
    try:
        conn = client.connect()
        cpu0, t0 = time.process_time(), time.perf_counter()
        sender = conn.send_in_background(frames)
        # Every reply is one final text frame; they are only collected while
        # the clock runs, and looked at once it has stopped.
        raw = conn.raw_frames(len(names), client.deadline)
        elapsed = time.perf_counter() - t0
        driver_cpu = time.process_time() - cpu0
        payloads = [unmask(body, key) if key else body for first, key, body in raw if first == 0x81]
        replies = sum(p.startswith(b'{"lookup"') for p in payloads)
        if replies < len(names):
            raise RuntimeError(f"{len(names) - replies} of the client's frames were not whole lookup replies")
        ok = sum(b'"ok":true' in p for p in payloads)
        sender.join(5)
        conn.sock.sendall(text_frame(RATING))
        client.wait()
        return elapsed, ok, client.cpu, driver_cpu
    except BaseException:
        sys.stderr.write(client.stderr()[-2000:])
        raise
    finally:
        client.close()


def best(results, key):
    return min(results, key=key)


# ---- 1. direct lookups against unbound, peer dnsperf -------------------------


class Unbound:
    """unbound on a loopback port serving `names` from local-data; every other
    name is refused, so nothing leaves the machine."""

    def __init__(self, names, workdir):
        self.port = harness.free_port(kind=socket.SOCK_DGRAM)
        self.addr = f"127.0.0.1:{self.port}"
        self.conf = os.path.join(workdir, "unbound.conf")
        data = "".join(f'  local-data: "{n}. 300 IN A 192.0.2.{i % 250 + 1}"\n' for i, n in enumerate(names))
        # A large receive buffer so that a burst from either peer is queued,
        # not dropped (as root unbound can force it past rmem_max).
        with open(self.conf, "w") as f:
            f.write(f"""server:
  interface: 127.0.0.1@{self.port}
  do-ip6: no
  do-tcp: no
  do-daemonize: no
  chroot: ""
  username: ""
  directory: "{workdir}"
  pidfile: "{workdir}/unbound.pid"
  logfile: "{workdir}/unbound.log"
  use-syslog: no
  verbosity: 0
  num-threads: 1
  so-rcvbuf: 8m
  so-sndbuf: 8m
  access-control: 127.0.0.0/8 allow
  local-zone: "." refuse
  local-zone: "bench.test." static
  local-data: "bench.test. 300 IN SOA ns.bench.test. admin.bench.test. 1 3600 600 86400 300"
{data}remote-control:
  control-enable: no
""")

    def __enter__(self):
        self._daemon = harness.daemon(["unbound", "-d", "-c", self.conf])
        self.proc = self._daemon.__enter__()
        self._wait_ready()
        return self

    def __exit__(self, *exc):
        return self._daemon.__exit__(*exc)

    def _wait_ready(self):
        query = struct.pack("!HHHHHH", 1, 0x0100, 1, 0, 0, 0) + b"\x05bench\x04test\x00" + struct.pack("!HH", 6, 1)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.1)
            for _ in range(100):
                if self.proc.poll() is not None:
                    break
                s.sendto(query, ("127.0.0.1", self.port))
                with contextlib.suppress(socket.timeout):
                    s.recv(512)
                    return
        raise RuntimeError("unbound did not start")


def dnsperf(port, datafile, runs):
    out = subprocess.run(["dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", datafile, "-n", str(runs),
                          "-l", "60"], capture_output=True, text=True, timeout=90).stdout
    qps = float(re.search(r"Queries per second:\s+([\d.]+)", out).group(1))
    lost = int(re.search(r"Queries lost:\s+(\d+)", out).group(1))
    return qps, lost


def bench_lookups(args, workdir):
    n = args.count or 10_000
    names = [f"n{i}.bench.test" for i in range(n)]
    datafile = os.path.join(workdir, "queries.txt")
    with open(datafile, "w") as f:
        f.writelines(f"{name} A\n" for name in names)
    floor_bench = os.environ.get("SOCKET_FLOOR_BENCH") or os.path.join(
        os.path.dirname(args.bin), "bench", "socket_floor_bench")
    peer, ours, floor = [], [], []
    with Unbound(names, workdir) as unbound:
        for _ in range(args.rounds):
            peer.append(dnsperf(unbound.port, datafile, 5))
            ours.append(run_lookups(args.bin, names, ["-res", unbound.addr], workdir))
            if os.access(floor_bench, os.X_OK):
                line = subprocess.run(
                    [floor_bench, str(unbound.port), str(2 * n), "1000", os.path.join(workdir, "floor.out")],
                    capture_output=True, text=True, check=True, timeout=60).stdout.strip()
                floor.append((float(re.search(r"\(([\d.]+) lookups/s", line).group(1)), line))
    qps, lost = max(peer)
    elapsed, ok, client_cpu, driver_cpu = best(ours, key=lambda r: r[0])
    rate = n / elapsed
    print(f"direct lookups: client {rate:,.0f} lookups/s ({ok}/{n} ok), dnsperf {qps:,.0f} queries/s "
          f"({lost} lost), ratio {rate / qps:.2f} (target >= 0.50) "
          f"[best of {args.rounds}; client CPU {client_cpu / elapsed:.0%}, driver CPU {driver_cpu / elapsed:.0%}]")
    if floor:
        # The bare system calls of the same lookups, a fresh socket each: no
        # client can go faster than this on this machine.
        floor_rate, line = max(floor)
        print(f"direct lookups, system-call floor: {line}; dnsperf / floor {qps / floor_rate:.2f}, "
              f"client / floor {rate / floor_rate:.2f}")


# ---- 2. probe lookups against nginx, peer curl --------------------------------


def curl_fetch(urls, ca_file, workdir, parallel_max):
    config = os.path.join(workdir, "curl.conf")
    with open(config, "w") as f:
        for url in urls:
            f.write(f'url = "{url}"\noutput = "/dev/null"\n')
    cmd = ["curl", "--parallel", "--parallel-max", str(parallel_max), "--silent", "--cacert", ca_file,
           "--write-out", "%{http_code} %{http_version}\\n", "--config", config]
    t0 = time.perf_counter()
    proc = subprocess.run(cmd, capture_output=True, text=True, env=harness.clean_env(), timeout=120)
    elapsed = time.perf_counter() - t0
    lines = proc.stdout.split("\n")
    ok = sum(1 for line in lines if line == "200 2")
    return elapsed, ok


def bench_probe(args, workdir):
    import httpsfixture

    n = args.count or 1_000
    ca = harness.TestCA()
    try:
        with httpsfixture.HttpsFixture(ca=ca) as web:
            name = f"localhost:{web.port}"
            env = harness.clean_env(SSL_CERT_FILE=ca.ca_file)
            peer, ours = [], []
            for _ in range(args.rounds):
                peer.append(curl_fetch([f"https://{name}/ok.json"] * n, ca.ca_file, workdir, 1000))
                ours.append(run_lookups(args.bin, [name] * n, [], workdir, env))
            log = web.log_lines("main")
            # Connections per peer over all rounds, told apart by User-Agent.
            conns = {who: len({f[4] for f in log if f[6].startswith(who)}) for who in ("curl", "rescheck")}
    finally:
        ca._dir.cleanup()
    curl_time, curl_ok = best(peer, key=lambda r: r[0])
    elapsed, ok, client_cpu, driver_cpu = best(ours, key=lambda r: r[0])
    print(f"probe lookups: client {elapsed * 1000:,.0f} ms for {n} ({ok}/{n} ok), curl --parallel "
          f"--parallel-max 1000 (curl caps it at 300) {curl_time * 1000:,.0f} ms ({curl_ok}/{n} HTTP/2 200), "
          f"ratio {elapsed / curl_time:.2f} (target <= 1.50) [best of {args.rounds}; client CPU "
          f"{client_cpu / elapsed:.0%}, driver CPU {driver_cpu / elapsed:.0%}; TLS connections per round: client "
          f"{conns['rescheck'] / args.rounds:.0f}, curl {conns['curl'] / args.rounds:.0f}]")


# ---- 3. lookups held in flight by a silent resolver ---------------------------


class SilentResolver:
    """A UDP socket that reads every datagram, counts it and answers none."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # SO_RCVBUFFORCE (as root) gets past rmem_max; a burst must be counted, not dropped.
        with contextlib.suppress(OSError):
            self.sock.setsockopt(socket.SOL_SOCKET, 33, 16 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.addr = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.sock.settimeout(0.2)
        self.received = 0
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop:
            with contextlib.suppress(socket.timeout):
                self.sock.recv(512)
                self.received += 1

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop = True
        self._thread.join(5)
        self.sock.close()


def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def bench_inflight(args, workdir):
    n = args.count or 10_000
    names = [f"n{i}.bench.test" for i in range(n)]
    frames = lookup_frames(names)
    with SilentResolver() as silent:
        client = Client(args.bin, ["-res", silent.addr, "-res-timeout", "30"], workdir)
        try:
            conn = client.connect()
            t0 = time.perf_counter()
            sender = conn.send_in_background(frames)
            # Replies only come from failed lookups; read them so that they are seen.
            conn.sock.settimeout(0.01)
            failed = 0
            deadline = time.monotonic() + 25
            while silent.received < n and time.monotonic() < deadline:
                with contextlib.suppress(TimeoutError, socket.timeout):
                    if b'"lookup"' in (conn.message(time.monotonic() + 0.01) or b""):
                        failed += 1
            in_flight_after = time.perf_counter() - t0
            pid = client.proc.pid
            hwm = proc_status(pid, "VmHWM")
            rss = proc_status(pid, "VmRSS")
            fds = len(os.listdir(f"/proc/{pid}/fd"))
            limit = open(f"/proc/{pid}/limits").read()
            soft = re.search(r"Max open files\s+(\d+)", limit).group(1)
            with open(client.out_path, "rb") as f:
                failed_lines = sum(1 for line in f if line.startswith(b'{"send":{"lookup"') and b'"ok":false' in line)
            received = silent.received
            sender.join(5)
            conn.sock.sendall(text_frame(RATING))
            client.wait()
        except BaseException:
            sys.stderr.write(client.stderr()[-2000:])
            raise
        finally:
            client.close()
    print(f"lookups in flight: {received}/{n} queries at the silent resolver after {in_flight_after:.2f} s; "
          f"peak RSS {hwm / 1024:.1f} MB (now {rss / 1024:.1f} MB), {fds} open descriptors "
          f"(soft limit {soft}), {max(failed, failed_lines)} failed replies (target: under 100 MB, none failed)")


# ---- 4. one big message echoed to a file, peer cat -----------------------------


def reports(target_bytes, seed=7):
    """Envelopes of the kinds a run brings, joined by line feeds, until
    `target_bytes` is reached: DNS messages with record lists, progress,
    completed checks and network facts."""
    rng = random.Random(seed)
    checks = ["trans_tcp", "feat_qnmini", "sec_dnssec", "priv_ecs", "trans_edns"]
    words = ["the", "resolver", "answered", "over", "TCP", "with", "minimised", "names", "<ok>", "&"]
    parts, size, count = [], 0, 0
    while size < target_bytes:
        roll = rng.random()
        check = checks[rng.randrange(5)]
        if roll < 0.175:
            owner = "%012x.%s.probe.example.net." % (rng.getrandbits(48), check)
            answers = ",".join(
                '{"n":"%s","t":"A","c":"IN","l":%d,"rdata":"192.0.2.%d"}' % (owner, rng.randrange(86400),
                                                                            rng.randrange(256))
                for _ in range(rng.randrange(1, 4)))
            e = ('{"dns":{"cid":"%s","unts":%d,"src":"198.51.100.%d","dst":"192.0.2.53","port":53,'
                 '"proto":"udp","ipv":4,"id":%d,"qr":true,"op":"QUERY","rd":true,"ra":true,"rc":"NOERROR",'
                 '"q":[{"n":"%s","t":"A","c":"IN"}],"ans":[%s]}}' % (
                     check, 1700000000000000000 + rng.getrandbits(40), rng.randrange(256),
                     rng.randrange(65536), owner, answers))
        elif roll < 0.55:
            e = '{"progress":{"for":"%s","at":%d,"fail":%d,"succ":%d}}' % (
                check, rng.randrange(200), rng.randrange(5), rng.randrange(200))
        elif roll < 0.78:
            e = '{"complete":{"id":"%s","succ":%s,"msg":"%s"}}' % (
                check, "true" if rng.random() < 0.8 else "false",
                " ".join(words[rng.randrange(len(words))] for _ in range(rng.randrange(1, 6))))
        else:
            e = '{"network":{"port":53,"ipv":%d,"proto":"%s","id":%d}}' % (
                rng.choice((4, 6)), rng.choice(("udp", "tcp")), rng.randrange(65536))
        parts.append(e)
        size += len(e) + 1
        count += 1
    return "\n".join(parts).encode(), count


def cat_to_file(data, path):
    with open(path, "wb") as out:
        t0 = time.perf_counter()
        proc = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=out)
        proc.stdin.write(data)
        proc.stdin.close()
        proc.wait(60)
        return time.perf_counter() - t0


def bench_echo(args, workdir):
    mb = args.count or 64
    message, envelopes = reports(mb << 20)
    frame = text_frame(message) + text_frame(RATING)
    peer, ours = [], []
    for _ in range(args.rounds):
        peer.append(cat_to_file(message + b"\n", os.path.join(workdir, "cat.out")))
        client = Client(args.bin, [], workdir)
        try:
            conn = client.connect()
            cpu0, t0 = time.process_time(), time.perf_counter()
            conn.send_in_background(frame).join(60)
            client.wait(60)
            elapsed = time.perf_counter() - t0
            ours.append((elapsed, client.cpu, time.process_time() - cpu0, os.path.getsize(client.out_path),
                         client.proc.returncode))
        except BaseException:
            sys.stderr.write(client.stderr()[-2000:])
            raise
        finally:
            client.close()
        os.unlink(client.out_path)
    cat_time = min(peer)
    elapsed, client_cpu, driver_cpu, written, status = best(ours, key=lambda r: r[0])
    if written < len(message) or status != 0:
        raise RuntimeError(f"the client wrote {written} of {len(message)} bytes, exit status {status}")
    rate, cat_rate = len(message) / elapsed / 1e6, len(message) / cat_time / 1e6
    print(f"echo: client {rate:,.1f} MB/s, cat {cat_rate:,.1f} MB/s, ratio {rate / cat_rate:.2f} "
          f"(target >= 0.25) [{len(message) / 1e6:.1f} MB, {envelopes:,} envelopes in one message; best of "
          f"{args.rounds}; client CPU {client_cpu / elapsed:.0%}, driver CPU {driver_cpu / elapsed:.0%}]")


BENCHES = {"lookups": bench_lookups, "probe": bench_probe, "inflight": bench_inflight, "echo": bench_echo}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bench", choices=sorted(BENCHES))
    parser.add_argument("--bin", default=os.environ.get("RESCHECK_BIN")
                        or os.path.join(HERE, "..", "build", "rescheck"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--count", type=int, help="lookups (or megabytes for echo) instead of the default")
    parser.add_argument("--prefix", default="", help="a command to run the client under, e.g. "
                        "'valgrind --tool=callgrind' (its time limits are generous, its figures are not)")
    args = parser.parse_args()
    PREFIX.extend(args.prefix.split())
    args.bin = os.path.abspath(args.bin)
    # A stray process of ours must not outlive a bench that is stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    workdir = tempfile.mkdtemp(prefix="rescheck-bench-")
    try:
        BENCHES[args.bench](args, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
