"""Loopback stand-ins for the speech services, for the Python tests: an HTTP server that records
every request and answers from a script, and a WebSocket server that plays one scripted
session per connection. Both listen on 127.0.0.1 and run on their own threads."""
import base64
import email.parser
import email.policy
import hashlib
import json
import os
import queue
import socket
import ssl
import struct
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Exchange:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers  # {lower-case name: value}
        self.body = body

    def form(self):
        """The multipart body as a list of (name, file name, content type, bytes)."""
        head = ("Content-Type: " + self.headers["content-type"] + "\r\n\r\n").encode()
        msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + self.body)
        out = []
        for part in msg.iter_parts():
            out.append((part.get_param("name", header="content-disposition"), part.get_filename(),
                        part.get_content_type() if part.get("content-type") else None,
                        part.get_payload(decode=True)))
        return out

    def fields(self):
        """The text fields of the form, in order."""
        return [(name, value.decode()) for name, file_name, _, value in self.form() if file_name is None]


def _server_context(cert_pem, key_pem):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    with tempfile.TemporaryDirectory() as folder:
        cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
        for path, text in ((cert, cert_pem), (key, key_pem)):
            with open(path, "w") as f:
                f.write(text)
        context.load_cert_chain(cert, key)
    return context


class Streamed:
    """A reply body sent piece by piece as `pieces` yields them: chunked, or under a declared
    Content-Length `length` (which the pieces need not reach). Sending stops when the client
    goes away."""

    def __init__(self, pieces, length=None):
        self.pieces = pieces
        self.length = length
        self.sent = 0


def repeated(piece, total=None, pause=0.0):
    """`piece` again and again, `total` bytes in all (without end when None), `pause` seconds
    apart."""
    sent = 0
    while total is None or sent < total:
        out = piece if total is None else piece[:total - sent]
        sent += len(out)
        yield out
        if pause:
            time.sleep(pause)


class HttpLoopback:
    """Answers with queued (status, body[, headers]) replies first, then with `handler(exchange)`,
    else 404. A body may be Streamed. Over TLS when given `tls`, a (certificate, key) pair of
    PEM texts."""

    def __init__(self, handler=None, tls=None):
        self.scheme = "https" if tls else "http"
        self.requests = []
        self.replies = queue.Queue()
        self.handler = handler
        loopback = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def setup(self):
                if tls:
                    self.request.do_handshake()
                super().setup()

            def _serve(self):
                size = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(size) if size else b""
                ex = Exchange(self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body)
                loopback.requests.append(ex)
                try:
                    reply = loopback.replies.get_nowait()
                except queue.Empty:
                    reply = loopback.handler(ex) if loopback.handler else (404, "")
                status, payload = reply[0], reply[1]
                headers = reply[2] if len(reply) > 2 else {}
                if isinstance(payload, Streamed):
                    self._stream(status, payload, headers)
                    return
                data = payload if isinstance(payload, bytes) else (
                    payload.encode() if isinstance(payload, str) else json.dumps(payload).encode())
                self.send_response(status)
                self.send_header("Content-Type", headers.pop("Content-Type", "application/json"))
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _stream(self, status, body, headers):
                self.send_response(status)
                self.send_header("Content-Type", headers.pop("Content-Type", "application/octet-stream"))
                for k, v in headers.items():
                    self.send_header(k, v)
                chunked = body.length is None
                self.send_header(*(("Transfer-Encoding", "chunked") if chunked else ("Content-Length", str(body.length))))
                self.end_headers()
                try:
                    for piece in body.pieces:
                        if chunked:
                            self.wfile.write(b"%x\r\n" % len(piece))
                        self.wfile.write(piece)
                        if chunked:
                            self.wfile.write(b"\r\n")
                        body.sent += len(piece)
                    if chunked:
                        self.wfile.write(b"0\r\n\r\n")
                except OSError:  # the client went away
                    self.close_connection = True

            do_GET = do_POST = do_PUT = do_DELETE = _serve

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        if tls:
            self.server.socket = _server_context(*tls).wrap_socket(
                self.server.socket, server_side=True, do_handshake_on_connect=False)
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.02,), daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server.server_address[1]

    def url(self, path="/"):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, path)

    def push(self, status, body, headers=None):
        self.replies.put((status, body, dict(headers or {})))

    def close(self):
        self.server.shutdown()
        self.server.server_close()


_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class WsPeer:
    """One accepted WebSocket connection, server side."""

    def __init__(self, sock, request_line, headers):
        self.sock = sock
        self.request_line = request_line
        self.headers = headers
        self.buffer = b""

    def _take(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def read(self):
        """The next data message as (is_text, bytes), or None once the peer sent a close."""
        message, text = b"", None
        while True:
            b0, b1 = self._take(2)
            opcode, size = b0 & 15, b1 & 127
            if size == 126:
                size = struct.unpack(">H", self._take(2))[0]
            elif size == 127:
                size = struct.unpack(">Q", self._take(8))[0]
            mask = self._take(4) if b1 & 128 else b"\0\0\0\0"
            payload = bytes(c ^ mask[i % 4] for i, c in enumerate(self._take(size)))
            if opcode == 8:
                return None
            if opcode == 9:
                self._send(10, payload)
                continue
            if opcode in (1, 2):
                text = opcode == 1
            if opcode in (0, 1, 2):
                message += payload
                if b0 & 128:
                    return text, message

    def _send(self, opcode, payload):
        head = bytes([128 | opcode])
        if len(payload) < 126:
            head += bytes([len(payload)])
        elif len(payload) < 65536:
            head += bytes([126]) + struct.pack(">H", len(payload))
        else:
            head += bytes([127]) + struct.pack(">Q", len(payload))
        self.sock.sendall(head + payload)

    def send_text(self, text):
        self._send(1, text.encode())

    def send_binary(self, data):
        self._send(2, data)

    def close(self, code=1000, reason=""):
        """Sends a close frame (with no code at all when `code` is None) and waits for the peer's."""
        self._send(8, b"" if code is None else struct.pack(">H", code) + reason.encode())
        try:
            while self.read() is not None:
                pass
        except ConnectionError:
            pass


class WsLoopback:
    """Runs `session(peer)` for each connection after the opening handshake."""

    def __init__(self, session):
        self.session = session
        self.peers = []
        self.errors = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def url(self, path="/"):
        return "ws://127.0.0.1:%d%s" % (self.listener.getsockname()[1], path)

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = sock.recv(4096)
                if not chunk:
                    return
                head += chunk
            head, rest = head.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            accept = base64.b64encode(hashlib.sha1(headers["sec-websocket-key"].encode() + _GUID).digest()).decode()
            sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " + accept + "\r\n\r\n").encode())
            peer = WsPeer(sock, lines[0], headers)
            peer.buffer = rest
            self.peers.append(peer)
            self.session(peer)
        except Exception as e:  # noqa: BLE001 - kept for the test to look at
            self.errors.append(e)
        finally:
            sock.close()

    def close(self):
        self.listener.close()
