"""The loopback HTTPS server's parts, Python standard library only: TLS on
the loopback interface, requests read off a connection, and the check of a
request against the client's wire format (its encoding and signing rules
come from wire_oracle.py beside this file, never from the C++ client).

Used by loopback_server.py beside it, the one loopback HTTPS server of the
client's tests, dictra's tests and the benchmarks.

  Listener(cert, key, port=0, backlog=64, max_body=MAX_BODY, ipv6=False,
           tls_1_1_at_most=False)
      listens on 127.0.0.1:port (::1 with ipv6; port 0: a free one, then
      .port says which). tls_1_1_at_most offers TLS 1.0 and 1.1 only, at
      security level 0. serve(handle, on_accept=None, on_error=None,
      idle=None, raw=None) accepts connections until idle seconds pass
      without one (None: for ever) and runs handle(Connection) for each on a
      thread of its own, with a time limit of IO_TIMEOUT seconds on every
      read and write. on_accept(number, peer) runs on the accepting thread
      first; on_error(peer, error) when a connection ends in a socket, TLS or
      request error; raw(sock, number), when given and true for a
      connection, has taken that connection before any TLS.
  Connection.read_request(keep_body=True, on_body=None)
      the next Request on the connection, or None when the client closed it
      between requests. Answers "Expect: 100-continue" when the body has not
      arrived yet. Raises RequestError for a head over MAX_HEAD bytes, a
      close inside a request, a Transfer-Encoding, or a Content-Length that
      is missing, unreadable or over max_body. keep_body=False reads the body
      and drops it (Request.body is then None). on_body(got) runs after each
      read of the body with the bytes read so far (to pause or stall there).
  verify(request, host, secret_key, secret_id=None, exact_wire=True)
      a Verdict: ok, why (the first fault found), and what was parsed on the
      way (pairs, fields, the decoded audio). It checks, in this order: the
      request line "POST / HTTP/1.1"; one Host header equal to host and one
      Content-Type application/x-www-form-urlencoded; the body's keys, in the
      exact order of file or URL mode with Signature last, none twice; the
      fixed values; SecretId equal to secret_id (when given); the engine and
      format; Timestamp within 10 minutes of now and Nonce its first four
      characters; a 16-character UsrAudioKey of letters and digits; Data
      canonical base64 holding DataLen bytes; and the HMAC-SHA1 signature
      under secret_key. exact_wire=True holds the head and the body to the
      bytes the client writes ("Host:" and "Content-Type:" without a space,
      values in canonical percent-encoding, an ASCII body); False accepts
      any HTTP spelling of the headers and any valid percent-encoding.
"""

import base64
import os
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wire_oracle import BodyError, parse_body, verify_signature  # noqa: E402

MAX_HEAD = 64 * 1024
MAX_BODY = 512 * 1024 * 1024
IO_TIMEOUT = 30
READ_CHUNK = 1 << 20

FILE_KEYS = ["Action", "Data", "DataLen", "EngSerViceType", "Nonce", "ProjectId", "SecretId",
             "SourceType", "SubServiceType", "Timestamp", "UsrAudioKey", "Version", "VoiceFormat",
             "Signature"]
URL_KEYS = ["Action", "EngSerViceType", "Nonce", "ProjectId", "SecretId", "SourceType",
            "SubServiceType", "Timestamp", "Url", "UsrAudioKey", "Version", "VoiceFormat",
            "Signature"]
FIXED = {"Action": b"SentenceRecognition", "Version": b"2018-05-22", "ProjectId": b"0",
         "SubServiceType": b"2"}
ALNUM = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
CONTENT_TYPE = "application/x-www-form-urlencoded"


class RequestError(ValueError):
    """A request that cannot be read off the connection; the text says why."""


class Request:
    """One request as received: its head (without the blank line after it)
    and its body (None when it was not kept)."""

    def __init__(self, head, body, body_length):
        self.head = head
        self.lines = head.decode("latin-1").split("\r\n")
        self.body = body
        self.body_length = body_length

    @property
    def request_line(self):
        return self.lines[0]

    @property
    def header_lines(self):
        return self.lines[1:]

    def header_values(self, name):
        """The values of every header called name (any case), stripped."""
        name = name.lower()
        values = []
        for line in self.header_lines:
            key, _, value = line.partition(":")
            if key.strip().lower() == name:
                values.append(value.strip())
        return values

    @property
    def raw(self):
        return self.head + b"\r\n\r\n" + (self.body or b"")


class Connection:
    """A TLS connection's requests, read one after the other."""

    def __init__(self, sock, peer, number, max_body=MAX_BODY):
        self.sock = sock
        self.peer = peer
        self.number = number
        self.max_body = max_body
        self._buffer = bytearray()

    def sendall(self, data):
        self.sock.sendall(data)

    def read_request(self, keep_body=True, on_body=None):
        while True:
            end = self._buffer.find(b"\r\n\r\n")
            if end >= 0:
                break
            if len(self._buffer) > MAX_HEAD:
                raise RequestError("request head too long")
            data = self.sock.recv(65536)
            if not data:
                if self._buffer:
                    raise RequestError("connection closed inside the request head")
                return None
            self._buffer += data
        head = bytes(self._buffer[:end])
        del self._buffer[:end + 4]
        request = Request(head, None, 0)
        if request.header_values("transfer-encoding"):
            raise RequestError("transfer-encoding in a request")
        length = self._content_length(request)
        if "100-continue" in [v.lower() for v in request.header_values("expect")] and len(self._buffer) < length:
            self.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")

        got = min(len(self._buffer), length)
        body = bytearray(length) if keep_body else None
        if keep_body:
            body[:got] = self._buffer[:got]
        del self._buffer[:got]
        view = memoryview(body if keep_body else bytearray(min(READ_CHUNK, length)))
        while got < length:
            if keep_body:
                n = self.sock.recv_into(view[got:], length - got)
            else:
                n = self.sock.recv_into(view, min(len(view), length - got))
            if n == 0:
                raise RequestError("connection closed inside the request body")
            got += n
            if on_body:
                on_body(got)
        request.body = bytes(body) if keep_body else None
        request.body_length = length
        return request

    def _content_length(self, request):
        values = request.header_values("content-length")
        try:
            length = int(values[-1])
        except (IndexError, ValueError):
            raise RequestError("missing or unusable Content-Length")
        if length < 0 or (self.max_body is not None and length > self.max_body):
            raise RequestError("missing or unusable Content-Length")
        return length


class Listener:
    """TLS on the loopback interface, one thread per connection."""

    def __init__(self, cert, key, port=0, backlog=64, max_body=MAX_BODY, ipv6=False, tls_1_1_at_most=False):
        self.max_body = max_body
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        if tls_1_1_at_most:
            self.context.set_ciphers("DEFAULT:@SECLEVEL=0")
            self.context.minimum_version = ssl.TLSVersion.TLSv1
            self.context.maximum_version = ssl.TLSVersion.TLSv1_1
        self.family = socket.AF_INET6 if ipv6 else socket.AF_INET
        self.address = ("::1" if ipv6 else "127.0.0.1", port)
        self.socket = socket.socket(self.family, socket.SOCK_STREAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind(self.address)
        self.socket.listen(backlog)
        self.port = self.socket.getsockname()[1]

    def serve(self, handle, on_accept=None, on_error=None, idle=None, raw=None):
        self.socket.settimeout(idle)
        number = 0
        while True:
            try:
                sock, peer = self.socket.accept()
            except socket.timeout:
                return
            number += 1
            if on_accept:
                on_accept(number, peer[:2])
            threading.Thread(target=self._run, args=(sock, peer[:2], number, handle, on_error, raw),
                             daemon=True).start()

    def _run(self, raw, peer, number, handle, on_error, take_raw):
        raw.settimeout(IO_TIMEOUT)
        try:
            if take_raw and take_raw(raw, number):
                return
            with self.context.wrap_socket(raw, server_side=True) as sock:
                handle(Connection(sock, peer, number, self.max_body))
        except (OSError, RequestError) as err:  # ssl.SSLError is an OSError
            if on_error:
                on_error(peer, err)
        finally:
            raw.close()


class Bad(Exception):
    """A request that fails verification; the text says why."""


class Verdict:
    """What verify() found: ok, or why not; and whatever it parsed first."""

    def __init__(self):
        self.why = ""
        self.pairs = None  # (str key, bytes value) in the order received
        self.fields = {}  # the same as a dict
        self.audio = None  # Data decoded, in file mode

    @property
    def ok(self):
        return not self.why

    @property
    def keys(self):
        return [k for k, _ in self.pairs or []]


def verify(request, host, secret_key, secret_id=None, exact_wire=True):
    verdict = Verdict()
    try:
        _check(request, host, secret_key, secret_id, exact_wire, verdict)
    except Bad as err:
        verdict.why = str(err) or "bad request"
    return verdict


def _check(request, host, secret_key, secret_id, exact_wire, verdict):
    if request.request_line != "POST / HTTP/1.1":
        raise Bad("request line %r" % request.request_line)
    if any(":" not in line for line in request.header_lines):
        raise Bad("malformed header line")
    if exact_wire:
        hosts = [line for line in request.header_lines if line.lower().startswith("host:")]
        if hosts != ["Host:" + host]:
            raise Bad("host header %r, expected %r" % (hosts, "Host:" + host))
        types = [line for line in request.header_lines if line.lower().startswith("content-type:")]
        if types != ["Content-Type:" + CONTENT_TYPE]:
            raise Bad("content type header %r" % types)
    else:
        hosts = request.header_values("host")
        if hosts != [host]:
            raise Bad("host header %r, expected %r" % (hosts, host))
        types = request.header_values("content-type")
        if types != [CONTENT_TYPE]:
            raise Bad("content type header %r" % types)
    if request.body is None:
        raise Bad("the body was not kept")

    try:
        pairs = [(k.decode("ascii"), v) for k, v in parse_body(request.body, strict=exact_wire)]
    except BodyError as err:
        raise Bad(str(err))
    except UnicodeDecodeError:
        raise Bad("a key is not ASCII")
    verdict.pairs = pairs
    keys = [k for k, _ in pairs]
    fields = verdict.fields = dict(pairs)
    if len(fields) != len(pairs):
        raise Bad("a key appears twice")
    expected = URL_KEYS if fields.get("SourceType") == b"0" else FILE_KEYS
    if keys != expected:
        raise Bad("key order %s, expected %s" % (",".join(keys), ",".join(expected)))

    for key, value in FIXED.items():
        if fields[key] != value:
            raise Bad("%s is %r" % (key, fields[key]))
    if secret_id is not None and fields["SecretId"] != secret_id:
        raise Bad("SecretId does not match")
    if fields["EngSerViceType"] not in (b"8k", b"16k"):
        raise Bad("EngSerViceType %r" % fields["EngSerViceType"])
    if fields["VoiceFormat"] not in (b"mp3", b"wav"):
        raise Bad("VoiceFormat %r" % fields["VoiceFormat"])
    stamp = fields["Timestamp"]
    if not stamp.isdigit() or abs(int(stamp) - time.time()) > 600:
        raise Bad("Timestamp %r is not the current time" % stamp)
    if fields["Nonce"] != stamp[:4]:
        raise Bad("Nonce %r is not the first four characters of the Timestamp" % fields["Nonce"])
    key16 = fields["UsrAudioKey"]
    if len(key16) != 16 or any(c not in ALNUM for c in key16):
        raise Bad("UsrAudioKey %r" % key16)
    if expected is FILE_KEYS:
        try:
            audio = base64.b64decode(fields["Data"], validate=True)
        except ValueError:
            raise Bad("Data is not base64")
        if base64.b64encode(audio) != fields["Data"]:
            raise Bad("Data is not canonical base64")
        verdict.audio = audio
        if fields["DataLen"] != str(len(audio)).encode("ascii"):
            raise Bad("DataLen %r but Data holds %d bytes" % (fields["DataLen"], len(audio)))

    if not verify_signature(host, pairs, secret_key):
        raise Bad("signature does not verify")
