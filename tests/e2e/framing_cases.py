"""Raw requests whose framing a server must refuse, each sent with a second request behind it.

The second request is a remote-function call whose parameters carry a marker; NimboConsole writes
every Utils call with its parameters to the log, so a marker in the log means a request was
smuggled past the framing of the first one. Shared by test_hostile_clients.py and
bench/framing_smuggled.sh.
"""
import socket
import time

MARKER = "SMUGGLED-7f3a"


def smuggled_call(marker=MARKER):
    body = '{"jsonrpc":"2.0","method":"Utils","params":{"FunctionName":"%s"},"id":1}' % marker
    return ("POST /RemoteFunction HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n%s" % (len(body), body))


RF = "POST /RemoteFunction HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
CHUNKED = RF + "Transfer-Encoding: chunked\r\n\r\n"

# (name, raw request before the smuggled one, expected status)
CASES = [
    ("te identity", "POST /time HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n", 400),
    ("te unknown", "POST /time HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: foo\r\n\r\n", 400),
    ("te chunked then unknown", "POST /time HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, foo\r\n\r\n", 400),
    ("te unknown then chunked", "POST /time HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501),
    ("te chunked twice", "POST /time HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400),
    ("te in two fields", "POST /time HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: foo\r\n\r\n", 400),
    ("te on http/1.0", "POST /time HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
    ("te unknown with length", "POST /time HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: foo\r\nContent-Length: 0\r\n\r\n", 400),
    ("te chunked with length", CHUNKED[:-2] + "Content-Length: 5\r\n\r\n0\r\n\r\n", 400),
    ("length then te chunked", RF + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
    ("space before colon", "POST /time HTTP/1.1\r\nHost: t\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400),
    ("two lengths", RF + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400),
    ("signed length", RF + "Content-Length: +5\r\n\r\n", 400),
    ("no host", "GET /time HTTP/1.1\r\n\r\n", 400),
    ("two hosts", "GET /time HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
    ("http/2.0 line", "GET /time HTTP/2.0\r\nHost: t\r\n\r\n", 400),
    ("bare line feeds", "GET /time HTTP/1.1\nHost: t\n\n", 400),
    ("chunk size over 16 digits", CHUNKED + "10000000000000000\r\n", 400),
    ("chunk size 2^64-1", CHUNKED + "ffffffffffffffff\r\n", 413),
    ("chunk size not hex", CHUNKED + "zz\r\n", 400),
    ("chunk size negative", CHUNKED + "-1\r\n", 400),
    ("chunk extension over 4 KiB", CHUNKED + "5;" + "x" * 5000 + "\r\nabcde\r\n0\r\n\r\n", 400),
    ("chunk longer than its size", CHUNKED + "3\r\nabcdef\r\n0\r\n\r\n", 400),
]


def read_status(sock, timeout=10):
    """The status of the first answer on sock, or None when the server closed without one."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n" not in data:
        piece = sock.recv(4096)
        if not piece:
            return None
        data += piece
    parts = data.split(b"\r\n", 1)[0].split()
    return int(parts[1]) if len(parts) > 1 else None


def closed_after(sock, timeout=10):
    """True when the server closes the connection (reading what it still sends)."""
    sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if not sock.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
    return False


def run_case(port, raw, marker=MARKER):
    """Sends raw with the smuggled call behind it: (status, closed)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall((raw + smuggled_call(marker)).encode("latin-1"))
        status = read_status(sock)
        return status, closed_after(sock)
