"""Shared pieces of the integration tests: the built binary, free loopback
ports, a throw-away test CA, and helpers to run the client and local servers.

Every server a test starts listens on 127.0.0.1 (or ::1) and is stopped by the
test; every wait here is bounded."""

import atexit
import contextlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BIN = os.environ.get("RESCHECK_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "rescheck")
DEFAULT_ADDR = os.environ.get("RESCHECK_DEFAULT_ADDR", "check-server.example")

_PROXY_VARS = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
               "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy", "REQUEST_METHOD")


def clean_env(**extra):
    """The environment for a client run: no proxy settings unless given."""
    env = {k: v for k, v in os.environ.items() if k not in _PROXY_VARS}
    env.update(extra)
    return env


def free_port(family=socket.AF_INET, kind=socket.SOCK_STREAM):
    host = "::1" if family == socket.AF_INET6 else "127.0.0.1"
    with socket.socket(family, kind) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_port(port, host="127.0.0.1", timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on {host}:{port}")


class Result:
    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr

    @property
    def out_lines(self):
        return self.stdout.decode("utf-8", "replace").splitlines()

    @property
    def err_lines(self):
        return self.stderr.decode("utf-8", "replace").splitlines()

    def __repr__(self):
        return f"Result(status={self.status}, stdout={self.stdout!r}, stderr={self.stderr!r})"


def run_client(args, env=None, timeout=30, argv0=None):
    """Runs the client to its end and returns status, stdout and stderr."""
    proc = subprocess.run([argv0 or BIN] + list(args), executable=BIN, env=env if env is not None else clean_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return Result(proc.returncode, proc.stdout, proc.stderr)


def start_client(args, env=None):
    """Starts the client and leaves it running; finish it with finish()."""
    return subprocess.Popen([BIN] + list(args), env=env if env is not None else clean_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def finish(proc, timeout=30):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise
    return Result(proc.returncode, out, err)


@contextlib.contextmanager
def daemon(cmd, port=None, host="127.0.0.1", env=None, cwd=None):
    """Runs a server process for the length of a with-block."""
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env, cwd=cwd,
                            start_new_session=True)
    try:
        if port is not None:
            wait_port(port, host)
        yield proc
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


class TempDir:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="rescheck-test-")

    def file(self, name):
        return os.path.join(self.path, name)

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


def _openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class TestCA:
    """A CA made for one test run, a server certificate it signs for
    localhost, 127.0.0.1 and ::1, and a self-signed certificate that no
    client trusts.  Point SSL_CERT_FILE at `ca_file` to trust the CA."""

    _shared = None

    @classmethod
    def shared(cls):
        if cls._shared is None:
            cls._shared = cls()
        return cls._shared

    def __init__(self):
        self._dir = TempDir()
        atexit.register(self._dir.cleanup)
        d = self._dir.path
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                 "-subj", "/CN=rescheck test CA", cwd=d)
        with open(os.path.join(d, "san.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                    "basicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost", cwd=d)
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.ext",
                 cwd=d)
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", "self.key", "-out", "self.pem", "-days", "2",
                 "-subj", "/CN=localhost", "-addext",
                 "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1", cwd=d)
        self.ca_file = os.path.join(d, "ca.pem")
        self.cert_file = os.path.join(d, "server.pem")
        self.key_file = os.path.join(d, "server.key")
        self.self_signed_cert = os.path.join(d, "self.pem")
        self.self_signed_key = os.path.join(d, "self.key")
