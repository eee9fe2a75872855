"""A local check server that speaks the client's protocol, for the demo and
the conversation tests: catalogues, a suite whose preparation is reported,
lookups, the server's reports, and a rating.

    server = CheckServer(lookups=["a.example.", "b.example."])
    with WsServer(server.handle) as ws:
        run_client(["-addr", "127.0.0.1", "-port", str(ws.port), "-no-ssl", "-done", ...])
    server.replies  # the lookup replies, decoded
"""

import json

from wsserver import OP_CLOSE, OP_TEXT, Closed

CHECKS = ["trans_tcp", "feat_qnmini", "feat_dnssec"]


def envelope(**members):
    return json.dumps({k.replace("_", "-"): v for k, v in members.items()}, separators=(",", ":"))


class CheckServer:
    def __init__(self, lookups=(), checks=CHECKS, close_when_done=True, timeout=10.0):
        self.lookups = list(lookups)
        self.checks = list(checks)
        self.close_when_done = close_when_done
        self.timeout = timeout
        self.requests = []  # every envelope the client sent, decoded
        self.replies = []  # the lookup replies among them
        self.close_frames = []

    def _next(self, conn):
        """The next envelope from the client; None once it sent a close frame."""
        opcode, payload = conn.recv_message(self.timeout)
        if opcode == OP_CLOSE:
            self.close_frames.append(payload)
            return None
        msg = json.loads(payload)
        self.requests.append(msg)
        return msg

    def handle(self, conn):
        conn.handshake()
        first = self._next(conn)
        if first is None:
            return
        if "list" in first:
            if first["list"].get("info"):
                infos = [{"name": c, "display": c.replace("_", " "), "desc": f"checks {c}", "cat": "demo",
                          "score": 10} for c in self.checks]
                conn.send_text(envelope(list={"infos": infos}))
            else:
                conn.send_text(envelope(list={"checks": self.checks}))
        elif "list-region" in first:
            conn.send_text(envelope(list_region={"regions": ["eu", "us"], "online": ["eu"]}))
        elif "list-suite" in first:
            conn.send_text(envelope(list_suite={"suites": [
                {"id": "1", "name": "basic", "description": "the basics", "checks": self.checks,
                 "no_region": False}]}))
        elif "prepare" in first:
            self._run(conn, first["prepare"])
            return
        self._await_close(conn)

    def _run(self, conn, prepare):
        checks = prepare.get("checks") or self.checks
        if any(c == "unknown" for c in checks):
            conn.send_text(envelope(prepare={"err": "unknown check: unknown"}))
            self._await_close(conn)
            return
        conn.send_text(envelope(prepare={"total": len(checks)}))
        conn.send_text("\n".join(
            envelope(prepare={"done": True, "id": str(i), "name": c, "cat": "demo", "score": 10})
            for i, c in enumerate(checks)))
        run = self._next(conn)
        if run != {"check": {"all": True}}:
            raise AssertionError(f"expected the run request, got {run!r}")
        for i, name in enumerate(self.lookups):
            conn.send_text(envelope(lookup={"id": str(i), "dn": name}))
        while len(self.replies) < len(self.lookups):
            msg = self._next(conn)
            if msg is None:
                return
            if "lookup" in msg:
                self.replies.append(msg)
        conn.send_text(envelope(progress={"for": "lookups", "at": len(self.lookups), "fail": sum(
            1 for r in self.replies if not r["lookup"].get("ok")), "succ": sum(
            1 for r in self.replies if r["lookup"].get("ok"))}))
        for i, c in enumerate(checks):
            conn.send_text(envelope(complete={"id": str(i), "succ": True, "msg": f"{c} passed"}))
        conn.send_text(envelope(network={"port": 53, "ipv": 4, "proto": "udp", "id": 4242}))
        conn.send_text(envelope(rating={"text": "all checks passed", "class": "good"}))
        self._await_close(conn)

    def _await_close(self, conn):
        """Waits for the client to end the conversation; closes it ourselves otherwise."""
        try:
            while True:
                if self._next(conn) is None:
                    conn.send_close(1000)
                    return
        except Closed:
            return
        except OSError:
            if self.close_when_done:
                conn.send_close(1000, "run over")
