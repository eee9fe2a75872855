"""A scripted UDP DNS responder on loopback for the integration tests.

Each query that arrives is parsed into a Query and handed to the script, a
callable that returns the datagrams to send back, in order (an empty list for
silence). Every query is recorded, so that a test can check what the client
asked, how often, and from which port. The helpers below build the usual
scripts; a script of one's own can build any reply with `reply()` or send
any bytes at all.

    script = by_type(a=respond(), aaaa=respond(AAAA("2001:db8::1")))
    with DnsResponder(script) as dns:
        run_client([..., "-res", dns.addr])
        assert [q.qtype for q in dns.queries] == [TYPES["A"], TYPES["AAAA"]]

Only the standard library is used. The responder runs in a thread of its own;
every wait is bounded.
"""

import socket
import struct
import threading
import time

TYPES = {"A": 1, "NS": 2, "CNAME": 5, "SOA": 6, "MX": 15, "TXT": 16, "AAAA": 28, "DNAME": 39,
         "OPT": 41, "TSIG": 250}
RCODES = {"NOERROR": 0, "FORMERR": 1, "SERVFAIL": 2, "NXDOMAIN": 3, "NOTIMP": 4, "REFUSED": 5}
CLASS_IN = 1
HEADER_SIZE = 12


def encode_name(name):
    """Wire form of a plain dotted name (no escapes); "" and "." are the root."""
    out = b""
    for label in name.strip(".").split(".") if name.strip(".") else []:
        raw = label.encode("utf-8")
        out += bytes([len(raw)]) + raw
    return out + b"\0"


class Query:
    """A query as received: its bytes, where it came from, and its question."""

    def __init__(self, data, source):
        self.data = data
        self.source = source
        self.id, self.flags, self.qdcount = struct.unpack("!HHH", data[:6]) if len(data) >= 6 else (0, 0, 0)
        self.qname = b""
        self.qtype = self.qclass = None
        pos = HEADER_SIZE
        labels = []
        while pos < len(data) and data[pos] != 0:
            labels.append(data[pos + 1:pos + 1 + data[pos]])
            pos += data[pos] + 1
        if pos + 5 <= len(data):
            self.qname = data[HEADER_SIZE:pos + 1]
            self.qtype, self.qclass = struct.unpack("!HH", data[pos + 1:pos + 5])
        self.question = data[HEADER_SIZE:pos + 5] if self.qtype is not None else b""
        # Octets outside printable ASCII are shown as \DDD; dots inside labels as "\.".
        self.name = "".join(
            "".join(chr(b) if 33 <= b < 127 and b not in (0x2E, 0x5C) else
                    ("\\" + chr(b) if b in (0x2E, 0x5C) else "\\%03d" % b) for b in label) + "."
            for label in labels) or "."

    def __repr__(self):
        return f"Query(id={self.id}, name={self.name!r}, qtype={self.qtype}, source={self.source})"


class Record:
    """One resource record; without a name its owner points at the question's name."""

    def __init__(self, rtype, rdata, name=None, ttl=300, rclass=CLASS_IN):
        self.rtype = TYPES.get(rtype, rtype) if isinstance(rtype, str) else rtype
        self.rdata = rdata
        self.name = name
        self.ttl = ttl
        self.rclass = rclass

    def encode(self):
        owner = b"\xc0\x0c" if self.name is None else encode_name(self.name)
        return owner + struct.pack("!HHIH", self.rtype, self.rclass, self.ttl, len(self.rdata)) + self.rdata


def A(address, **kw):
    return Record("A", socket.inet_pton(socket.AF_INET, address), **kw)


def AAAA(address, **kw):
    return Record("AAAA", socket.inet_pton(socket.AF_INET6, address), **kw)


def CNAME(target, **kw):
    return Record("CNAME", encode_name(target), **kw)


def DNAME(target, **kw):
    return Record("DNAME", encode_name(target), **kw)


def MX(preference, host, **kw):
    return Record("MX", struct.pack("!H", preference) + encode_name(host), **kw)


def TXT(text, **kw):
    raw = text.encode("utf-8") if isinstance(text, str) else text
    return Record("TXT", b"".join(bytes([len(raw[i:i + 255])]) + raw[i:i + 255]
                                  for i in range(0, max(len(raw), 1), 255)), **kw)


def TSIG(key="key."):
    """A transaction signature with a made-up MAC."""
    rdata = (encode_name("hmac-sha256.") + b"\0\0" + struct.pack("!IHH", int(time.time()), 300, 32) +
             b"\xab" * 32 + struct.pack("!HHH", 0, 0, 0))
    return Record("TSIG", rdata, name=key, ttl=0, rclass=255)


def reply(query, answer=(), authority=(), additional=(), rcode=0, tc=False, id=None, counts=None,
          question=True):
    """The bytes of a reply to `query`. `rcode` is a number or a name from RCODES;
    `counts` (four numbers) replaces the header counts, which otherwise match
    the sections; `id` replaces the query's ID."""
    rcode = RCODES.get(rcode, rcode) if isinstance(rcode, str) else rcode
    flags = 0x8000 | (query.flags & 0x0100) | 0x0080 | (0x0200 if tc else 0) | (rcode & 0xF)
    q = query.question if question else b""
    sections = [list(answer), list(authority), list(additional)]
    if counts is None:
        counts = (1 if q else 0, len(sections[0]), len(sections[1]), len(sections[2]))
    head = struct.pack("!HH4H", query.id if id is None else id & 0xFFFF, flags, *counts)
    return head + q + b"".join(r.encode() for s in sections for r in s)


# ---- scripts --------------------------------------------------------------------------------------

def silence():
    """Never answers."""
    return lambda query: []


def respond(*answer, **kw):
    """Answers with these records (none: an empty answer section); keywords as for reply()."""
    return lambda query: [reply(query, answer, **kw)]


def short(length=11):
    """Sends only the first `length` bytes of an empty reply (11: shorter than a header)."""
    return lambda query: [reply(query)[:length]]


def garbage(same_id=True):
    """A datagram that does not parse: a question whose name points at itself."""
    def script(query):
        qid = query.id if same_id else query.id ^ 0xFFFF
        return [struct.pack("!HH4H", qid, 0x8180, 1, 0, 0, 0) + b"\xc0\x0c" + struct.pack("!HH", 1, 1)]
    return script


def foreign_ids(count=1, then=None):
    """`count` replies carrying an A record under IDs that are not the query's,
    then whatever `then` sends (nothing when it is None)."""
    def script(query):
        out = [reply(query, [A("192.0.2.99")], id=query.id + 1 + i) for i in range(count)]
        return out + (then(query) if then else [])
    return script


def oversized(boundary=512, total=600, first=None):
    """A reply of more than `total` bytes: `first` (an A record by default),
    then TXT records, one of which ends exactly at byte `boundary` of the
    message. A client that reads 512 bytes keeps whole records when
    `boundary` is 512 and is cut inside one otherwise."""
    def script(query):
        records = [first or A("192.0.2.1")]
        size = len(reply(query, records))
        if boundary - size < 13:
            raise ValueError("boundary too close to the start of the message")
        while size < boundary:
            left = boundary - size
            rdlen = 200 if left >= 212 + 13 else (left - 12 if left <= 212 else left - 25)
            records.append(Record("TXT", bytes([rdlen - 1]) + b"x" * (rdlen - 1)))
            size += 12 + rdlen
        while size <= total:
            records.append(Record("TXT", bytes([199]) + b"y" * 199))
            size += 212
        return [reply(query, records)]
    return script


def delayed(seconds, script):
    """What `script` sends, after `seconds`."""
    return lambda query: [(seconds, d) for d in script(query)]


def by_type(a=None, aaaa=None, default=None):
    """A different script for A and AAAA queries (and for any other type);
    a missing one stays silent."""
    scripts = {TYPES["A"]: a, TYPES["AAAA"]: aaaa}
    return lambda query: (scripts.get(query.qtype) or default or silence())(query)


def by_name(mapping, default=None):
    """A script per query name (fully qualified, as Query.name shows it)."""
    return lambda query: (mapping.get(query.name) or default or silence())(query)


# ---- the responder --------------------------------------------------------------------------------

class DnsResponder:
    """Serves `script` on a UDP port of 127.0.0.1 (or ::1) until stopped."""

    def __init__(self, script=None, host="127.0.0.1", port=0):
        self.script = script or respond()
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._sock = socket.socket(family, socket.SOCK_DGRAM)
        self._sock.bind((host, port))
        self._sock.settimeout(0.1)
        self.host = host
        self.port = self._sock.getsockname()[1]
        self._queries = []
        self._lock = threading.Condition()
        self._stop = threading.Event()
        self._timers = []
        self._thread = threading.Thread(target=self._serve, daemon=True)

    @property
    def addr(self):
        """The address for the client's -res option."""
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    @property
    def queries(self):
        with self._lock:
            return list(self._queries)

    def wait_queries(self, count, timeout=5.0):
        """Waits until `count` queries have come in; returns them (maybe fewer on time-out)."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while len(self._queries) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._lock.wait(left)
            return list(self._queries)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        for t in self._timers:
            t.cancel()
        self._thread.join(timeout=5)
        self._sock.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _send(self, data, to):
        try:
            self._sock.sendto(data, to)
        except OSError:
            pass  # stopped meanwhile, or the client's port is gone

    def _serve(self):
        while not self._stop.is_set():
            try:
                data, source = self._sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            query = Query(data, source)
            with self._lock:
                self._queries.append(query)
                self._lock.notify_all()
            for item in self.script(query):
                if isinstance(item, tuple):
                    timer = threading.Timer(item[0], self._send, (item[1], source))
                    timer.daemon = True
                    self._timers.append(timer)
                    timer.start()
                else:
                    self._send(item, source)
