#!/usr/bin/env python3
"""The loopback HTTPS server of the tests and benchmarks, standard library only.

    python3 loopback_server.py --cert C --key K [--mode MODE] [options]

Prints exactly one line "listening on https://localhost:PORT" once it accepts
connections, then serves every connection on a thread of its own, keeping it
open between requests, until it is killed (SIGTERM ends it quietly), its
standard input closes (--watch-stdin), --lifetime seconds pass or --idle
seconds pass without a new connection.

Checking (--check). Every request is read by loopback_https.py beside it and,
with "exact" (the default), checked to the bytes the client library writes:
method POST, path "/", one "Host:" header equal to --host, one
"Content-Type:application/x-www-form-urlencoded", a Content-Length that
matches, body keys in the exact order of file or URL mode with Signature
last, values in canonical percent-encoding, the fixed values, and the
HMAC-SHA1 signature under OMBREL_SECRET_KEY from the environment
(OMBREL_SECRET_ID, when set, must match SecretId). "loose" accepts any HTTP
spelling of those headers and any valid percent-encoding (for peers written
with another HTTP library); "none" checks nothing. --check-while FILE checks
only while FILE exists; other bodies are read and dropped, unkept.

Records. Each request's record: "n" (1, 2, ... over the server), "conn" (its
connection's number, from 1 in the order of acceptance), "mode",
"request_line", "headers", "body_length" and, when checked,
"verdict" ("ok" or "bad"), "why", "keys", "source", "engine", "format",
"sha256" (of the decoded Data), "url", plus "nth" (how many requests so far
carried this recording or URL) and "answer" (the fault it got, or "ok").
--log FILE gets it as one JSON line per request; --record-dir DIR gets
"conn-NNNN.json" per connection at accept time and "request-NNNN.json" per
request with "raw_b64" (every byte received) and "response_b64" (the answer
body sent). Both are written, each file whole, before any byte of the
answer is sent, and before --delay or --hold holds the answer back.

Answers (--mode), once a request has been read and recorded:
  verify            200, {"verdict": "ok", "UsrAudioKey", "DataLen",
                    "DataSHA256"} (file mode), {"verdict": "ok",
                    "UsrAudioKey", "Url"} (URL mode) or {"verdict": "bad",
                    "why"}, with a Content-Length
  echo              200 with the record itself (conn, nth, verdict, why,
                    source, engine, format, sha256, url), so that a caller
                    can tell its answer is its own
  sink              200, {"Response": {"BodyBytes", "RequestId"}}: fast and
                    neutral, for timing clients
  script            the replies of --replies FILE, a JSON list of {"status",
                    "body" (or "body_b64"), "shape", "headers"}; request n gets reply
                    min(n, len) - 1. Shapes: length (Content-Length; the
                    default), chunked (pieces of 1000 bytes), endless (chunked
                    without end), trickle (Content-Length, then a byte every
                    200 ms), nothing (closed unanswered), never (nothing until
                    the client hangs up), endless-line (the body, then "x"
                    without a line end), endless-headers (the status line,
                    then header lines without end), reset-in-head (the body
                    as the answer's bytes, then a TCP reset)
  chunked           200, the verify answer and ~7 KB of filler in 1..13-byte
                    chunks
  empty             200 with an empty body
  status500         500 with a short JSON body
  never             no answer; waits for the client to hang up
  close-mid         headers and half the announced body, then an orderly close
  reset             headers and half the body, then a TCP reset (SO_LINGER 0)
  malformed-status  "HTTP/1.1 OK 200" as the status line
  long-body         the verify answer, then bytes beyond the Content-Length
  trickle           headers, then one byte of body per second
  redirect          302 to https://HOST/moved (this same server, so a followed
                    redirect would show up as a second request)
  continue-nothing  "100 Continue", then nothing
  conn-close        as verify, with "Connection: close", then closes
  idle-close        as verify, then closes at once without saying so (as a
                    service does whose idle time-out ends a kept connection)
  drop-reused       as verify for a connection's first request; a later one
                    on the same connection is read, not recorded, and the
                    connection closed without an answer
--close adds "Connection: close" to the verify, echo and sink answers and
closes the connection after each.

Faults (--faults FILE): a JSON object from a recording's digest (or a URL) to
  "reset-first"     the first request for it gets the head and half a body,
                    then a TCP reset; later ones the mode's answer
  "503-first"       the first gets 503 with a short JSON body
  "503-always"      every one gets 503
  "404"             every one gets 404 with a short JSON body
  "400-unsupported" every one gets 400 with the service's error object
--delay SECONDS holds every answer back; --hold FILE holds it while FILE
exists (a test releases it by removing the file); --keep-audio DIR writes
each file-mode request's decoded Data to DIR/<sha256>.

Stalls, before any answer:
  --backlog-full    a listen queue of one, filled by the server's own
                    connections and never drained: a client's SYN goes
                    unanswered
  --stall tls-hello accepted, the client's hello read, never answered
  --stall mid-upload  the head and some 64 KiB of the body read, then no more
  --stalled-connections N  the stall holds only the first N connections
  --read-pause-ms MS  a pause after each 16 KiB of body read (a slow reader)
Listening: --ipv6 listens on ::1; --tls-1.1-at-most offers TLS 1.0 and 1.1
only, at security level 0.
"""

import argparse
import base64
import hashlib
import json
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loopback_https import MAX_BODY, Listener, RequestError, verify  # noqa: E402

VERIFY_MODES = ("verify", "chunked", "empty", "status500", "never", "close-mid", "reset", "malformed-status",
                "long-body", "trickle", "redirect", "continue-nothing", "conn-close", "idle-close", "drop-reused")
MODES = VERIFY_MODES + ("echo", "sink", "script")
SHAPES = ("length", "chunked", "endless", "trickle", "nothing", "never", "endless-line", "endless-headers",
          "reset-in-head")
FAULTS = ("reset-first", "503-first", "503-always", "404", "400-unsupported")
ECHO_FIELDS = ("conn", "nth", "verdict", "why", "source", "engine", "format", "sha256", "url")
UNSUPPORTED_AUDIO = {"request_id": "test", "error": {
    "code": "UnsupportedAudio",
    "message": "the recording's sample rate is 44100 Hz but EngSerViceType \"16k\" needs 16000 Hz"}}


def b64(data):
    return base64.b64encode(data).decode("ascii")


def log(text):
    sys.stderr.write("loopback_server: %s\n" % text)
    sys.stderr.flush()


class Recorder:
    """The records: numbered files, each written aside and renamed into
    place, and the log's lines; and how often each recording was seen."""

    def __init__(self, directory, log_path):
        self.directory = directory
        self.log = open(log_path, "a", encoding="utf-8") if log_path else None
        self.lock = threading.Lock()
        self.counters = {"conn": 0, "request": 0}
        self.seen = {}
        if directory:
            os.makedirs(directory, exist_ok=True)

    def number(self, kind):
        with self.lock:
            self.counters[kind] += 1
            return self.counters[kind]

    def nth(self, key):
        with self.lock:
            self.seen[key] = self.seen.get(key, 0) + 1
            return self.seen[key]

    def write_file(self, kind, number, record):
        if not self.directory:
            return
        name = "%s-%04d.json" % (kind, number)
        aside = os.path.join(self.directory, "." + name + ".part")
        with open(aside, "w", encoding="ascii") as out:
            json.dump(record, out, indent=1, sort_keys=True)
        os.rename(aside, os.path.join(self.directory, name))

    def write_line(self, record):
        if self.log:
            line = json.dumps({k: v for k, v in record.items() if not k.endswith("_b64")}, sort_keys=True)
            with self.lock:
                self.log.write(line + "\n")
                self.log.flush()


class Server:
    def __init__(self, args):
        self.args = args
        self.mode = args.mode
        self.recorder = Recorder(args.record_dir, args.log)
        self.secret_key = os.environb.get(b"OMBREL_SECRET_KEY", b"")
        self.secret_id = os.environb.get(b"OMBREL_SECRET_ID")
        self.faults = load_json(args.faults) if args.faults else {}
        self.replies = [dict({"status": 200, "body": "{\"Response\":{}}\n", "shape": "length", "headers": []}, **r)
                        for r in (load_json(args.replies) if args.replies else [{}])] or [{}]
        self.listener = Listener(args.cert, args.key, port=args.port, backlog=0 if args.backlog_full else 256,
                                 max_body=None if args.check == "none" or args.check_while else MAX_BODY,
                                 ipv6=args.ipv6, tls_1_1_at_most=args.tls_1_1_at_most)
        self.port = self.listener.port
        self.host = (args.host or "localhost:{port}").replace("{port}", str(self.port))
        self.fillers = []
        if args.backlog_full:
            # Connections the server never accepts: the queue stays full.
            for _ in range(4):
                filler = socket.socket(self.listener.family, socket.SOCK_STREAM)
                filler.setblocking(False)
                filler.connect_ex(self.listener.socket.getsockname()[:2])
                self.fillers.append(filler)
            time.sleep(0.1)

    def serve(self):
        if self.args.backlog_full:
            threading.Event().wait()
        self.listener.serve(self.handle, on_accept=self.accepted, idle=self.args.idle, raw=self.stalled_hello,
                            on_error=lambda peer, err: log("connection from %s:%d ended: %s" % (peer[0], peer[1], err)))

    def accepted(self, number, peer):
        self.recorder.number("conn")
        self.recorder.write_file("conn", number, {"n": number, "peer": "%s:%d" % peer})

    def stalls(self, number):
        return self.args.stall and number <= self.args.stalled_connections

    def stalled_hello(self, sock, number):
        if self.args.stall != "tls-hello" or not self.stalls(number):
            return False
        sock.settimeout(None)
        while sock.recv(4096):
            pass
        return True

    # --- One connection ----------------------------------------------------

    def handle(self, connection):
        served = 0
        while True:
            checking = self.args.check != "none" and (not self.args.check_while or
                                                      os.path.exists(self.args.check_while))
            keep = checking or self.mode == "script" or bool(self.args.record_dir)
            try:
                request = connection.read_request(keep_body=keep, on_body=self.body_progress(connection.number))
            except RequestError as err:
                if checking:
                    number = self.recorder.number("request")
                    record = {"n": number, "conn": connection.number, "mode": self.mode, "verdict": "bad",
                              "why": "unreadable request: %s" % err}
                    self.recorder.write_file("request", number, record)
                    self.recorder.write_line(record)
                return
            if request is None:
                return
            served += 1
            if self.mode == "drop-reused" and served > 1:
                return
            record, verdict = self.judge(connection.number, request, checking)
            del request
            if not self.answer(connection, record, verdict):
                return

    def body_progress(self, number):
        pause = self.args.read_pause_ms / 1000.0
        stall = self.args.stall == "mid-upload" and self.stalls(number)
        if not pause and not stall:
            return None
        state = {"paused_at": 0}

        def on_body(got):
            if stall and got >= 64 * 1024:
                threading.Event().wait()  # until the process ends
            if pause and got - state["paused_at"] >= 16384:
                state["paused_at"] = got
                time.sleep(pause)
        return on_body

    def judge(self, conn, request, checking):
        """The request's record, and the verify mode's answer to it."""
        record = {"n": 0, "conn": conn, "mode": self.mode, "request_line": request.request_line,
                  "headers": request.header_lines, "body_length": request.body_length}
        if self.args.record_dir:
            record["raw_b64"] = b64(request.raw)
        verdict = None
        key = ""
        if checking:
            checked = verify(request, self.host, self.secret_key, self.secret_id,
                             exact_wire=self.args.check == "exact")
            fields = checked.fields
            record["verdict"] = "ok" if checked.ok else "bad"
            record["why"] = checked.why
            if checked.ok:
                record["keys"] = checked.keys
            for name, field in (("source", "SourceType"), ("engine", "EngSerViceType"), ("format", "VoiceFormat")):
                if field in fields:
                    record[name] = fields[field].decode("utf-8", "replace")
            if checked.audio is not None:
                record["sha256"] = key = hashlib.sha256(checked.audio).hexdigest()
                keep_audio(self.args.keep_audio, key, checked.audio)
            if "Url" in fields:
                record["url"] = key = fields["Url"].decode("utf-8", "replace")
            if checked.ok:
                verdict = {"verdict": "ok", "UsrAudioKey": fields["UsrAudioKey"].decode("ascii")}
                if "DataLen" in fields:
                    verdict["DataLen"] = fields["DataLen"].decode("ascii")
                    verdict["DataSHA256"] = record["sha256"]
                if "Url" in fields:
                    verdict["Url"] = fields["Url"].decode("latin-1")
            else:
                verdict = {"verdict": "bad", "why": checked.why}
        record["nth"] = self.recorder.nth(key)
        record["answer"] = self.fault_for(key, record["nth"])
        return record, verdict

    def fault_for(self, key, nth):
        fault = self.faults.get(key, "")
        if fault == "reset-first":
            return "reset" if nth == 1 else "ok"
        if fault == "503-first":
            return "503" if nth == 1 else "ok"
        if fault == "503-always":
            return "503"
        return fault or "ok"

    # --- Answers -------------------------------------------------------------

    def answer(self, connection, record, verdict):
        """Records the request with the answer it is about to get, then sends
        that answer. True when the connection may carry another request."""
        sock = connection.sock
        number = record["n"] = self.recorder.number("request")

        def record_and(answer_body):
            if self.args.record_dir:
                record["response_b64"] = b64(answer_body)
            self.recorder.write_file("request", number, record)
            self.recorder.write_line(record)
            # Held after the record is written, so that a test sees what is held.
            if self.args.delay:
                time.sleep(self.args.delay)
            while self.args.hold and os.path.exists(self.args.hold):
                time.sleep(0.01)

        fault = record["answer"]
        if fault != "ok":
            return self.send_fault(sock, fault, record_and)
        if self.mode == "script":
            return self.send_script(sock, self.replies[min(number, len(self.replies)) - 1], record_and)
        if self.mode in ("verify", "echo", "sink"):
            if self.mode == "verify":
                body = json_line(verdict)
            elif self.mode == "echo":
                body = json_line({k: record[k] for k in ECHO_FIELDS if record.get(k, "") != ""})
            else:
                body = json.dumps({"Response": {"BodyBytes": record["body_length"], "RequestId": "sink-%d" % number}},
                                  separators=(",", ":")).encode()
            record_and(body)
            close = b"Connection: close\r\n" if self.args.close else b""
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + close +
                         b"Content-Length: %d\r\n\r\n" % len(body) + body)
            return not self.args.close
        return self.send_verify_mode(sock, verdict, record_and)

    def send_fault(self, sock, fault, record_and):
        if fault == "reset":
            text = b'{"answer":"cut short by a reset"}\n'
            record_and(text[:len(text) // 2])
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(text) + text[:len(text) // 2])
            reset_on_close(sock)
            return False
        if fault == "400-unsupported":
            status, text = b"400 Bad Request", json.dumps(UNSUPPORTED_AUDIO).encode()
        else:
            status = {"503": b"503 Service Unavailable", "404": b"404 Not Found"}[fault]
            text = json.dumps({"error": fault}).encode()
        record_and(text)
        sock.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                     % len(text) + text)
        return True

    def send_script(self, sock, reply, record_and):
        body = base64.b64decode(reply["body_b64"]) if "body_b64" in reply else reply["body"].encode("latin-1")
        shape = reply["shape"]
        status = b"HTTP/1.1 %d Scripted\r\n" % reply["status"]
        extra = b"".join(h.encode("latin-1") + b"\r\n" for h in reply["headers"])
        record_and(body)
        if shape == "length":
            sock.sendall(status + b"Content-Length: %d\r\n" % len(body) + extra + b"\r\n" + body)
        elif shape == "chunked":
            pieces = [body[i:i + 1000] for i in range(0, len(body), 1000)]
            sock.sendall(status + b"Transfer-Encoding: chunked\r\n" + extra + b"\r\n" +
                         b"".join(b"%x\r\n" % len(p) + p + b"\r\n" for p in pieces) + b"0\r\n\r\n")
        elif shape == "endless":
            sock.sendall(status + b"Transfer-Encoding: chunked\r\n" + extra + b"\r\n")
            piece = b"10000\r\n" + b"x" * 0x10000 + b"\r\n"
            while True:
                sock.sendall(piece)
        elif shape == "trickle":
            sock.sendall(status + b"Content-Length: %d\r\n" % len(body) + extra + b"\r\n")
            for i in range(len(body)):
                sock.sendall(body[i:i + 1])
                time.sleep(0.2)
        elif shape == "endless-line":
            sock.sendall(body)
            while True:
                sock.sendall(b"x" * 0x10000)
        elif shape == "endless-headers":
            sock.sendall(status)
            lines = (b"X-Filler: " + b"x" * 50 + b"\r\n") * 1024
            while True:
                sock.sendall(lines)
        elif shape == "reset-in-head":
            sock.sendall(body)
            reset_on_close(sock)
            return False
        elif shape == "nothing":
            return False
        elif shape == "never":
            wait_for_close(sock)
            return False
        return True

    def send_verify_mode(self, sock, verdict, record_and):
        mode = self.mode
        body = json_line(verdict)
        send = sock.sendall
        if mode in ("idle-close", "drop-reused"):
            record_and(body)
            send(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                 % len(body) + body)
            return mode != "idle-close"
        if mode == "conn-close":
            record_and(body)
            send(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            return False
        if mode == "chunked":
            # The verdict, then filler, in chunks of 1 to 13 bytes, each in a
            # TLS record of its own.
            filler = b"".join(b"%05d:abcdefghijklmnopqrstuvwxyz\n" % i for i in range(200))
            whole = body + filler
            record_and(whole)
            send(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n")
            pos, step = 0, 1
            while pos < len(whole):
                piece = whole[pos:pos + step]
                send(b"%x\r\n" % len(piece) + piece + b"\r\n")
                pos += len(piece)
                step = step % 13 + 1
            send(b"0\r\n\r\n")
            return True
        if mode == "empty":
            record_and(b"")
            send(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            return True
        if mode == "status500":
            answer = b'{"error":"internal","status":500}\n'
            record_and(answer)
            send(b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
                 b"Content-Length: %d\r\n\r\n" % len(answer) + answer)
            return True
        if mode == "redirect":
            answer = b"moved\n"
            record_and(answer)
            location = "https://%s/moved" % self.host
            send(b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: %d\r\n\r\n"
                 % (location.encode("ascii"), len(answer)) + answer)
            return True
        if mode == "long-body":
            answer = body + b"EXCESS-BYTES-BEYOND-CONTENT-LENGTH\n" * 8
            record_and(answer)
            send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + answer)
            return False
        if mode == "malformed-status":
            record_and(body)
            send(b"HTTP/1.1 OK 200\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            return False
        if mode in ("close-mid", "reset"):
            record_and(body[:len(body) // 2])
            send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body[:len(body) // 2])
            if mode == "reset":
                reset_on_close(sock)
            else:
                try:
                    sock.unwrap()  # orderly TLS close_notify, then FIN
                except (OSError, ssl.SSLError):
                    pass
            return False
        if mode == "trickle":
            record_and(b"")
            send(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
            while True:
                send(b".")
                time.sleep(1)
        if mode in ("never", "continue-nothing"):
            record_and(b"")
            if mode == "continue-nothing":
                send(b"HTTP/1.1 100 Continue\r\n\r\n")
            wait_for_close(sock)
            return False
        raise AssertionError(mode)


def json_line(value):
    return (json.dumps(value, sort_keys=True) + "\n").encode("ascii")


def reset_on_close(sock):
    """SO_LINGER 0: the close that follows sends a TCP RST instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def wait_for_close(sock):
    sock.settimeout(None)
    try:
        while sock.recv(65536):
            pass
    except (OSError, ssl.SSLError):
        pass


def keep_audio(folder, digest, audio):
    """--keep-audio: the recording as it reached the service, by its digest."""
    if folder:
        with open(os.path.join(folder, digest), "wb") as f:
            f.write(audio)


def load_json(path):
    with open(path) as f:
        return json.load(f)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--mode", choices=MODES, default="verify")
    parser.add_argument("--check", choices=("exact", "loose", "none"), default="exact")
    parser.add_argument("--check-while", help="check requests only while this file exists")
    parser.add_argument("--record-dir")
    parser.add_argument("--log", help="file for one JSON line per request")
    parser.add_argument("--replies", help="JSON list of replies (--mode script)")
    parser.add_argument("--faults", help="JSON object from a digest or URL to a fault")
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--hold")
    parser.add_argument("--keep-audio")
    parser.add_argument("--close", action="store_true", help="one request per connection")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host", help="host the client is configured with; {port} stands for the port "
                        "(default localhost:{port})")
    parser.add_argument("--ipv6", action="store_true")
    parser.add_argument("--tls-1.1-at-most", dest="tls_1_1_at_most", action="store_true")
    parser.add_argument("--backlog-full", action="store_true")
    parser.add_argument("--stall", choices=("tls-hello", "mid-upload"))
    parser.add_argument("--stalled-connections", type=int, default=1 << 30)
    parser.add_argument("--read-pause-ms", type=float, default=0.0)
    parser.add_argument("--lifetime", type=float, default=120.0, help="seconds until the server stops itself")
    parser.add_argument("--idle", type=float, help="seconds without a new connection until it stops")
    parser.add_argument("--watch-stdin", action="store_true", help="stop when standard input closes")
    args = parser.parse_args()
    if args.check_while and not os.environ.get("OMBREL_SECRET_KEY"):
        parser.error("--check-while needs OMBREL_SECRET_KEY in the environment")
    for reply in load_json(args.replies) if args.replies else []:
        if reply.get("shape", "length") not in SHAPES:
            parser.error("unknown shape %r" % reply.get("shape"))
    for fault in (load_json(args.faults) if args.faults else {}).values():
        if fault not in FAULTS:
            parser.error("unknown fault %r" % fault)

    server = Server(args)

    def stop_later():
        time.sleep(args.lifetime)
        log("lifetime of %g s over, stopping" % args.lifetime)
        os._exit(0)

    def stop_on_eof():
        while os.read(0, 4096):
            pass
        os._exit(0)

    threading.Thread(target=stop_later, daemon=True).start()
    if args.watch_stdin:
        threading.Thread(target=stop_on_eof, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    sys.stdout.write("listening on https://localhost:%d\n" % server.port)
    sys.stdout.flush()
    try:
        server.serve()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
