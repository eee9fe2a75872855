"""A scripted WebSocket server for the integration tests.

The server listens on 127.0.0.1 (or ::1), plain or with TLS, and runs a
test-supplied handler in a thread for each connection it accepts, handing it a
Conn: the request as received, and calls to answer the handshake, send and
receive frames, and close. Every read has a time-out, so a handler that waits
for something that never comes fails instead of hanging the test.

    def handler(conn):
        conn.handshake()
        conn.send_text('{"hello":1}')
        op, payload = conn.recv_message()

    with WsServer(handler) as srv:
        run_client(["-addr", "127.0.0.1", "-port", str(srv.port), "-no-ssl"])
"""

import base64
import collections
import hashlib
import socket
import ssl
import struct
import threading
import zlib

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA
RSV1 = 4  # the rsv value (three bits, RSV1 highest) that marks a compressed message

Frame = collections.namedtuple("Frame", "fin rsv opcode payload header mask_key")


def accept_value(key):
    """The Sec-WebSocket-Accept value for a Sec-WebSocket-Key value."""
    if isinstance(key, str):
        key = key.encode("latin-1")
    return base64.b64encode(hashlib.sha1(key + GUID).digest()).decode("ascii")


def mask(payload, key):
    return bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def encode_frame(opcode, payload, fin=True, rsv=0, mask_key=None):
    if isinstance(payload, str):
        payload = payload.encode("utf-8")
    first = (0x80 if fin else 0) | ((rsv & 7) << 4) | (opcode & 0xF)
    n = len(payload)
    mbit = 0x80 if mask_key is not None else 0
    if n <= 125:
        head = struct.pack("!BB", first, mbit | n)
    elif n <= 0xFFFF:
        head = struct.pack("!BBH", first, mbit | 126, n)
    else:
        head = struct.pack("!BBQ", first, mbit | 127, n)
    if mask_key is not None:
        return head + mask_key + mask(payload, mask_key)
    return head + payload


def deflate_message(payload):
    """A message body compressed as permessage-deflate without context takeover."""
    c = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -15)
    data = c.compress(payload) + c.flush(zlib.Z_SYNC_FLUSH)
    assert data.endswith(b"\x00\x00\xff\xff")
    return data[:-4]


def inflate_message(payload):
    d = zlib.decompressobj(-15)
    return d.decompress(payload + b"\x00\x00\xff\xff") + d.flush()


class Closed(Exception):
    """The peer closed the connection while a read was waiting."""


class Conn:
    """One accepted connection, as the handler sees it."""

    def __init__(self, sock, timeout):
        self.sock = sock
        self.timeout = timeout
        self.sock.settimeout(timeout)
        self.peer = sock.getpeername()  # (address, port, ...) of the client's end
        self._buf = b""
        self.request = b""          # the raw request head, up to and including the empty line
        self.request_line = ""
        self.headers = []           # [(name, value)] in the order received
        self.received = []          # every Frame received, in order
        self.raw_received = b""     # every byte received after the request head
        self.deflate = False        # set when the handshake answer switched compression on
        self.tls_alert_seen = None  # over TLS, once the client has closed: whether its closure alert came first
        self.handshake_sent = False

    # ---- reading -----------------------------------------------------------

    def _fill(self, timeout=None):
        self.sock.settimeout(self.timeout if timeout is None else timeout)
        try:
            data = self.sock.recv(65536)
        except ssl.SSLError as e:
            if not isinstance(e, ssl.SSLEOFError) and e.reason != "UNEXPECTED_EOF_WHILE_READING":
                raise
            self.tls_alert_seen = False
            raise Closed("connection closed by the client without a TLS closure alert")
        if not data:
            if isinstance(self.sock, ssl.SSLSocket):
                self.tls_alert_seen = True
            raise Closed("connection closed by the client")
        self._buf += data
        return data

    def _take(self, n, timeout=None):
        while len(self._buf) < n:
            self._fill(timeout)
        out, self._buf = self._buf[:n], self._buf[n:]
        return out

    def read_request(self, timeout=None):
        """Reads the request head; later bytes stay for the frame reader."""
        while b"\r\n\r\n" not in self._buf:
            if len(self._buf) > 65536:
                raise ValueError("request head too long")
            self._fill(timeout)
        head, self._buf = self._buf.split(b"\r\n\r\n", 1)
        self.request = head + b"\r\n\r\n"
        lines = head.decode("latin-1").split("\r\n")
        self.request_line = lines[0]
        self.headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.append((name, value.strip()))
        return self.request

    def header(self, name):
        """The first value of a request header, the name in any letter case."""
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def recv_frame(self, timeout=None):
        """The next frame: (fin, rsv, opcode, payload unmasked, raw header bytes, mask key or None)."""
        head = self._take(2, timeout)
        fin = bool(head[0] & 0x80)
        rsv = (head[0] >> 4) & 7
        opcode = head[0] & 0xF
        masked = bool(head[1] & 0x80)
        n = head[1] & 0x7F
        if n == 126:
            ext = self._take(2, timeout)
            n = struct.unpack("!H", ext)[0]
            head += ext
        elif n == 127:
            ext = self._take(8, timeout)
            n = struct.unpack("!Q", ext)[0]
            head += ext
        key = None
        if masked:
            key = self._take(4, timeout)
            head += key
        body = self._take(n, timeout)
        self.raw_received += head + body
        payload = mask(body, key) if masked else body
        frame = Frame(fin, rsv, opcode, payload, head, key)
        self.received.append(frame)
        return frame

    def recv_message(self, timeout=None):
        """The next data or close message: (opcode, payload), continuation frames joined and,
        when compression is on, the payload inflated. Pings are answered with pongs."""
        while True:
            f = self.recv_frame(timeout)
            if f.opcode == OP_PING:
                self.send_frame(OP_PONG, f.payload)
                continue
            if f.opcode in (OP_CLOSE, OP_PONG):
                return f.opcode, f.payload
            opcode, compressed, parts = f.opcode, bool(f.rsv & RSV1), [f.payload]
            while not f.fin:
                f = self.recv_frame(timeout)
                parts.append(f.payload)
            payload = b"".join(parts)
            if compressed:
                payload = inflate_message(payload)
            return opcode, payload

    def wait_closed(self, timeout=None):
        """Reads and drops everything until the client closes; True if it did in time. A
        reset counts as a close: a client that closes with bytes still unread causes one."""
        try:
            while True:
                self._fill(timeout)
        except (Closed, ConnectionResetError):
            return True
        except (socket.timeout, OSError, ssl.SSLError):
            return False

    # ---- writing -----------------------------------------------------------

    def send_raw(self, data):
        self.sock.sendall(data)

    def handshake(self, status=101, headers=None, extra=b"", reason=None, version="HTTP/1.1"):
        """Reads the request (unless already read) and answers it. Without `headers` the
        answer is a correct 101; with them, exactly those header lines are sent. `extra`
        goes out in the same write, right after the header."""
        if not self.request:
            self.read_request()
        if headers is None:
            headers = [("Upgrade", "websocket"), ("Connection", "Upgrade"),
                       ("Sec-WebSocket-Accept", accept_value(self.header("Sec-WebSocket-Key") or ""))]
        if reason is None:
            reason = {101: "Switching Protocols", 200: "OK"}.get(status, "Status")
        lines = [f"{version} {status} {reason}"] + [f"{n}: {v}" for n, v in headers]
        for n, v in headers:
            if n.lower() == "sec-websocket-extensions" and "permessage-deflate" in v.lower():
                self.deflate = True
        self.send_raw(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + extra)
        self.handshake_sent = True

    def send_frame(self, opcode, payload, fin=True, rsv=0, mask=False):
        key = b"\x01\x02\x03\x04" if mask else None
        self.send_raw(encode_frame(opcode, payload, fin=fin, rsv=rsv, mask_key=key))

    def send_text(self, text, compress=False):
        self._send_data(OP_TEXT, text.encode("utf-8") if isinstance(text, str) else text, compress)

    def send_binary(self, data, compress=False):
        self._send_data(OP_BINARY, data, compress)

    def _send_data(self, opcode, payload, compress):
        if compress:
            self.send_frame(opcode, deflate_message(payload), rsv=RSV1)
        else:
            self.send_frame(opcode, payload)

    def send_close(self, code=1000, reason=""):
        payload = b"" if code is None else struct.pack("!H", code) + reason.encode("utf-8")
        self.send_frame(OP_CLOSE, payload)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class WsServer:
    """Accepts up to `connections` connections in a row and runs `handler(conn)` for each in
    a thread of its own. With `tls=(certfile, keyfile)` every connection speaks TLS first.
    Exceptions raised by handlers are kept in `errors`."""

    def __init__(self, handler, tls=None, host="127.0.0.1", connections=1, timeout=10.0):
        self.handler = handler
        self.host = host
        self.timeout = timeout
        self.connections = connections
        self.conns = []
        self.errors = []
        self.server_names = []  # the TLS server name (SNI) of each handshake, None when absent
        self._threads = []
        self._ctx = None
        if tls is not None:
            self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._ctx.load_cert_chain(*tls)
            # Some builds treat an end of the connection without a closure
            # alert as an orderly one; tests need to tell the two apart.
            self._ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
            self._ctx.sni_callback = lambda _sock, name, _ctx: self.server_names.append(name)
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self._acceptor = threading.Thread(target=self._accept_loop, daemon=True)
        self._stopping = False

    @property
    def hostport(self):
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    def start(self):
        self._acceptor.start()
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _accept_loop(self):
        self._listener.settimeout(0.2)
        accepted = 0
        while not self._stopping and accepted < self.connections:
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            accepted += 1
            t = threading.Thread(target=self._serve, args=(sock,), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, sock):
        conn = None
        try:
            if self._ctx is not None:
                sock.settimeout(self.timeout)
                sock = self._ctx.wrap_socket(sock, server_side=True, suppress_ragged_eofs=False)
            conn = Conn(sock, self.timeout)
            self.conns.append(conn)
            self.handler(conn)
        except Exception as e:  # kept for the test to look at
            self.errors.append(e)
        finally:
            if conn is not None:
                conn.close()
            else:
                sock.close()

    def wait_done(self, timeout=30.0):
        """Waits for the connections accepted so far to be handled to their end."""
        for t in list(self._threads):
            t.join(timeout)

    def stop(self):
        self._stopping = True
        if self._acceptor.is_alive():
            self._acceptor.join(5)
        self._listener.close()
        self.wait_done(15)


def take_first_message(log):
    """A handler that answers the handshake, keeps the client's first message in
    `log`, then closes the conversation."""
    def handler(conn):
        conn.handshake()
        log.append(conn.recv_message())
        conn.send_close(1000)
        conn.wait_closed(5)
    return handler
