"""dictra-local refuses every malformed, forged or misaddressed request with
its own code and HTTP status, and accepts a correct file-mode and URL-mode
request. Every request is crafted and signed here, with Python's standard
library, independently of the C++ client."""

import base64
import io
import os
import random
import shutil
import socket
import ssl
import struct
import time
import unittest
import wave

import dictra_local_testlib as t

MAX_BODY = 256 * 1024


def wav_bytes(rate=8000, seconds=1.0, channels=1, width=2, frames=None):
    """Silence (with a faint tone so it is not all zeros) as a RIFF PCM WAV."""
    n = int(rate * seconds) if frames is None else frames
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        if width == 2:
            w.writeframes(b"".join(struct.pack("<h", (i % 7) - 3) * channels for i in range(n)))
        else:
            w.writeframes(bytes([128]) * n * channels)
    return out.getvalue()


class VerificationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.media = os.path.join(os.environ.get("TMPDIR", "/tmp"), "dictra-media-%d" % os.getpid())
        os.makedirs(cls.media, exist_ok=True)
        cls.audio = wav_bytes()
        with open(os.path.join(cls.media, "clip one.wav"), "wb") as f:
            f.write(cls.audio)
        with open(os.path.join(cls.media, "noise.bin"), "wb") as f:
            f.write(random.Random(7).randbytes(4000))
        cls.outside = os.path.join(os.path.dirname(cls.media), "dictra-outside-%d.wav" % os.getpid())
        with open(cls.outside, "wb") as f:
            f.write(cls.audio)
        os.symlink(cls.outside, os.path.join(cls.media, "link.wav"))
        cls.svc = t.Service(workers=1, args=["--media-dir", cls.media, "--max-body", str(MAX_BODY)]).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()
        shutil.rmtree(cls.media, ignore_errors=True)
        os.unlink(cls.outside)

    def send(self, body, **kw):
        return self.svc.exchange(body, **kw)

    def assertRefused(self, result, status, code, *message_parts):
        got_status, headers, answer = result
        self.assertEqual(got_status, status, answer)
        self.assertTrue(headers["content-type"].startswith("application/json"))
        self.assertEqual(answer["error"]["code"], code, answer)
        self.assertRegex(answer["request_id"], r"^[0-9a-f-]{36}$")
        self.assertNotIn("result", answer)
        for part in message_parts:
            self.assertIn(part, answer["error"]["message"])
        self.assertNotIn(t.SECRET_KEY, answer["error"]["message"])

    def file_params(self, **kw):
        return t.file_params(self.audio, **kw)

    # --- Accepted requests ---------------------------------------------------

    def test_valid_file_mode_request_succeeds(self):
        status, headers, answer = self.send(t.signed_body(self.svc.host, self.file_params()))
        self.assertEqual(status, 200, answer)
        self.assertTrue(headers["content-type"].startswith("application/json"))
        self.assertEqual(set(answer), {"request_id", "result", "audio_duration_ms"})
        self.assertEqual(answer["audio_duration_ms"], 1000)
        self.assertEqual(answer["result"], "")

    def test_valid_url_mode_request_succeeds(self):
        # The name holds a space: the URL carries it as %20, the signed value as
        # %2520 after one more encoding, and the body as %252520.
        for host in ("localhost:%d" % self.svc.port, "127.0.0.1:%d" % self.svc.port):
            with self.subTest(host=host):
                url = "https://%s/media/clip%%20one.wav" % host
                status, _, answer = self.send(t.signed_body(host, t.url_params(url)), host=host)
                self.assertEqual(status, 200, answer)
                self.assertEqual(answer["audio_duration_ms"], 1000)

    def test_media_is_served_over_https(self):
        status, headers, body = self.send(b"", method="GET", target="/media/clip%20one.wav", content_type=None)
        self.assertEqual(status, 200)
        self.assertEqual(body, self.audio)

    def test_timestamp_within_the_window_is_accepted(self):
        for skew in (-250, 250):
            with self.subTest(skew=skew):
                params = self.file_params(timestamp=int(time.time()) + skew)
                status, _, answer = self.send(t.signed_body(self.svc.host, params))
                self.assertEqual(status, 200, answer)

    # --- Refusals, one code at a time -----------------------------------------

    def test_invalid_body(self):
        host = self.svc.host
        good = t.signed_body(host, self.file_params())
        p = self.file_params()
        sig = t.signature(host, p)
        pairs = sorted(p.items())
        cases = [
            ("other content type", dict(body=good, content_type="text/plain"), "Content-Type"),
            ("no content type", dict(body=good, content_type=None), "Content-Type"),
            ("empty body", dict(body=""), "empty"),
            ("not ASCII", dict(body=good.replace("Action=", "Acti\u00e9n=")), "ASCII"),
            ("pair without =", dict(body="Action&" + good), "no \"=\""),
            ("empty pair", dict(body=good.replace("&", "&&", 1)), "empty"),
            ("trailing &", dict(body=good + "&"), "empty"),
            ("key twice", dict(body="ProjectId=0&" + good), "more than once"),
            ("lower-case hex", dict(body=t.form(pairs) + "&Signature=" + t.pct(sig).replace("%2B", "%2b").replace("%2F", "%2f").replace("%3D", "%3d")), "upper-case"),
            ("plus for space", dict(body=good.replace("Version=2018-05-22", "Version=2018+05-22")), "\"+\""),
            ("encoded unreserved byte", dict(body=good.replace("Action=S", "Action=%53")), "literally"),
            ("stray percent", dict(body=good.replace("ProjectId=0", "ProjectId=0%")), "two hex digits"),
            ("encoded key", dict(body=good.replace("ProjectId=", "Project%49d=")), "keys are letters and digits"),
            ("signature not last", dict(body="Signature=" + t.pct(sig) + "&" + t.form(pairs)), "last"),
            ("query string", dict(body=good, target="/?Action=SentenceRecognition"), "query"),
        ]
        for name, kw, part in cases:
            with self.subTest(name):
                self.assertRefused(self.send(**kw), 400, "InvalidBody", part)

    def test_missing_and_unknown_parameters(self):
        host = self.svc.host
        for key in ("UsrAudioKey", "Nonce", "DataLen", "Data", "SecretId", "SourceType"):
            with self.subTest(missing=key):
                p = self.file_params()
                del p[key]
                self.assertRefused(self.send(t.signed_body(host, p)), 400, "MissingParameter", '"%s"' % key)
        with self.subTest(missing="Signature"):
            p = self.file_params()
            self.assertRefused(self.send(t.form(sorted(p.items()))), 400, "MissingParameter", '"Signature"')
        with self.subTest(missing="Url"):
            p = t.url_params("https://%s/media/clip.wav" % host)
            del p["Url"]
            self.assertRefused(self.send(t.signed_body(host, p)), 400, "MissingParameter", '"Url"')
        for key, value in (("Foo", "bar"), ("Url", "x"), ("SecretKey", "guess")):
            with self.subTest(unknown=key):
                p = self.file_params()
                p[key] = value
                self.assertRefused(self.send(t.signed_body(host, p)), 400, "UnknownParameter", '"%s"' % key)
        with self.subTest(unknown="Data in URL mode"):
            p = t.url_params("https://%s/media/clip.wav" % host)
            p["Data"] = ""
            self.assertRefused(self.send(t.signed_body(host, p)), 400, "UnknownParameter", '"Data"')

    def test_invalid_parameter_values(self):
        host = self.svc.host
        now = str(int(time.time()))
        cases = [
            ("Action", "sentencerecognition"), ("Version", "2018-05-23"), ("ProjectId", "1"),
            ("SubServiceType", "1"), ("EngSerViceType", "8K"), ("EngSerViceType", "16000"),
            ("SourceType", "2"), ("VoiceFormat", "WAV"), ("VoiceFormat", "mp4"),
            ("Nonce", now[1:5]), ("Timestamp", "1.6e9"), ("Timestamp", "0" + now),
            ("UsrAudioKey", "Ab3dEf6hIj9kLm2"), ("UsrAudioKey", "Ab3dEf6hIj9kLm2-"),
            ("UsrAudioKey", "Ab3dEf6hIj9kLm2n0"),
            ("DataLen", str(len(self.audio) + 1)), ("DataLen", "0" + str(len(self.audio))),
            ("Data", base64.b64encode(self.audio).decode()[:-1]),
            ("Data", base64.b64encode(self.audio).decode().replace("A", "-", 1)),
        ]
        for key, value in cases:
            with self.subTest(key=key, value=value):
                p = self.file_params()
                p[key] = value
                if key == "Timestamp":
                    p["Nonce"] = value[:4]
                self.assertRefused(self.send(t.signed_body(host, p)), 400, "InvalidParameterValue", key)
        with self.subTest(key="Data", value="non-zero pad bits"):
            p = t.file_params(b"a")
            p["Data"] = "YR=="  # decodes to "a" but is not what an encoder writes
            self.assertRefused(self.send(t.signed_body(host, p)), 400, "InvalidParameterValue", "Data")
        with self.subTest(key="Url", value="not encoded before signing"):
            p = t.url_params("x")
            p["Url"] = "https://%s/media/clip one.wav" % host
            self.assertRefused(self.send(t.signed_body(host, p)), 400, "InvalidParameterValue", "Url")

    def test_wrong_host(self):
        port = self.svc.port
        body = t.signed_body(self.svc.host, self.file_params())
        for host in ("example.com:%d" % port, "localhost", "localhost:%d" % (port + 1), False):
            with self.subTest(host=host):
                self.assertRefused(self.send(body, host=host), 400, "WrongHost", "localhost:%d" % port)

    def test_unknown_secret_id(self):
        p = self.file_params()
        p["SecretId"] = "AKIDsomeoneElse"
        self.assertRefused(self.send(t.signed_body(self.svc.host, p)), 401, "UnknownSecretId", "AKIDsomeoneElse")

    def test_request_expired(self):
        for skew in (-301, 400, -86400):
            with self.subTest(skew=skew):
                p = self.file_params(timestamp=int(time.time()) + skew)
                self.assertRefused(self.send(t.signed_body(self.svc.host, p)), 401, "RequestExpired", "300")

    def test_signature_mismatch(self):
        host = self.svc.host
        p = self.file_params()
        pairs = sorted(p.items())
        data32 = p["Data"][:32]
        expected = ("POST%s/?Action=SentenceRecognition&Data=%s...&DataLen=%s&EngSerViceType=8k&Nonce=%s"
                    % (host, data32, p["DataLen"], p["Nonce"]))
        cases = [
            ("other key", t.signed_body(host, p, key="not-the-key")),
            ("signed for another host", t.signed_body("127.0.0.1:%d" % self.svc.port, p)),
            ("value changed after signing",
             t.form(sorted(dict(p, UsrAudioKey="Zz3dEf6hIj9kLm2n").items())) + "&Signature=" + t.pct(t.signature(host, p))),
            ("empty signature", t.form(pairs) + "&Signature="),
            ("signature of the encoded body",
             t.form(pairs) + "&Signature=" + t.pct(t.signature(host, {k: t.pct(v) for k, v in p.items()}))),
        ]
        for name, body in cases:
            with self.subTest(name):
                self.assertRefused(self.send(body), 401, "SignatureMismatch", expected)

    def test_payload_too_large(self):
        p = t.file_params(b"\0" * MAX_BODY)
        with self.subTest("whole body sent"):
            self.assertRefused(self.send(t.signed_body(self.svc.host, p)), 413, "PayloadTooLarge", str(MAX_BODY))
        with self.subTest("refused on the announced length, before the body is sent"):
            conn = self.svc.connect(timeout=20)
            try:
                conn.putrequest("POST", "/", skip_host=True, skip_accept_encoding=True)
                conn.putheader("Host", self.svc.host)
                conn.putheader("Content-Type", "application/x-www-form-urlencoded")
                conn.putheader("Content-Length", str(1 << 40))
                conn.endheaders()
                resp = conn.getresponse()
                self.assertEqual(resp.status, 413)
                self.assertIn(b"PayloadTooLarge", resp.read())
            finally:
                conn.close()
        with self.subTest("Expect: 100-continue"):
            body = t.signed_body(self.svc.host, p)
            self.assertRefused(self.send(body, extra_headers=[("Expect", "100-continue")]), 413, "PayloadTooLarge")
        with self.subTest("chunked, no length announced"):
            raw = socket.create_connection(("127.0.0.1", self.svc.port), timeout=20)
            tls = self.svc.context().wrap_socket(raw, server_hostname="localhost")
            try:
                tls.sendall(("POST / HTTP/1.1\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n" % self.svc.host).encode())
                chunk = b"a" * 65536
                try:
                    for _ in range(MAX_BODY // len(chunk) + 2):
                        tls.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                    tls.sendall(b"0\r\n\r\n")
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    pass  # the service may close the connection early
                answer = b""
                while b"PayloadTooLarge" not in answer:
                    part = tls.recv(65536)
                    if not part:
                        break
                    answer += part
                self.assertTrue(answer.startswith(b"HTTP/1.1 413"), answer[:200])
                self.assertIn(b"PayloadTooLarge", answer)
            finally:
                tls.close()

    def test_unsupported_audio(self):
        rng = random.Random(1234)
        riff = wav_bytes(seconds=1.0)
        cases = [
            ("truncated WAV", riff[:len(riff) // 2], "8k", "wav", "truncated"),
            ("WAV header cut short", riff[:30], "8k", "wav", ""),
            ("random bytes as WAV", rng.randbytes(8000), "8k", "wav", "not a WAV"),
            ("random bytes as MP3", rng.randbytes(8000), "8k", "mp3", "MP3"),
            ("WAV declared as MP3", riff, "8k", "mp3", "MP3"),
            ("16 kHz WAV for the 8k engine", wav_bytes(rate=16000), "8k", "wav", "16000 Hz"),
            ("8 kHz WAV for the 16k engine", riff, "16k", "wav", "8000 Hz"),
            ("8-bit WAV", wav_bytes(width=1), "8k", "wav", "16-bit"),
            ("four channels", wav_bytes(channels=4), "8k", "wav", "channels"),
        ]
        # No samples, however the recording says so: one answer for all.
        no_audio = "the recording holds no audio"
        cases += [
            ("no bytes", b"", "8k", "wav", no_audio),
            ("WAV header only", wav_bytes(frames=0), "8k", "wav", no_audio),
            ("stereo WAV header only", wav_bytes(rate=16000, channels=2, frames=0), "16k", "wav", no_audio),
        ]
        for name, audio, engine, fmt, part in cases:
            with self.subTest(name):
                p = t.file_params(audio, engine=engine, fmt=fmt)
                self.assertRefused(self.send(t.signed_body(self.svc.host, p)), 400, "UnsupportedAudio", part)
        with self.subTest("URL naming a file that is not audio"):
            p = t.url_params("https://%s/media/noise.bin" % self.svc.host)
            self.assertRefused(self.send(t.signed_body(self.svc.host, p)), 400, "UnsupportedAudio")

    def test_url_not_allowed_or_not_found(self):
        host = self.svc.host
        allowed = [
            "https://example.com/media/clip%20one.wav",
            "http://%s/media/clip%%20one.wav" % host,
            "https://%s/clip%%20one.wav" % host,
            "https://%s/media/../clip.wav" % host,
            "https://%s/media/%%2E%%2E%%2Fclip.wav" % host,
            "https://%s/media/sub/clip.wav" % host,
            "https://%s/media/clip%%20one.wav?x=1" % host,
            "https://%s/media/link.wav" % host,
            "file:///etc/passwd",
        ]
        for url in allowed:
            with self.subTest(url=url):
                self.assertRefused(self.send(t.signed_body(host, t.url_params(url))), 400, "UrlNotAllowed")
        with self.subTest("missing file"):
            url = "https://%s/media/missing.wav" % host
            self.assertRefused(self.send(t.signed_body(host, t.url_params(url))), 400, "UrlNotFound", "missing.wav")

    def test_method_and_path(self):
        body = t.signed_body(self.svc.host, self.file_params())
        for method in ("GET", "PUT", "DELETE"):
            with self.subTest(method=method):
                status, headers, answer = self.send(body, method=method)
                self.assertEqual(status, 405)
                self.assertEqual(headers.get("allow"), "POST")
                self.assertEqual(answer["error"]["code"], "MethodNotAllowed")
        for target in ("/recognise", "/media/", "/media/missing.wav"):
            with self.subTest(target=target):
                status, _, answer = self.send(body, target=target)
                self.assertEqual(status, 404)
                self.assertEqual(answer["error"]["code"], "NotFound")

    def test_connection_survives_a_refusal(self):
        # A refused request answered from a fully read body leaves the
        # keep-alive connection usable for the next one.
        conn = self.svc.connect()
        try:
            for body, want in ((t.signed_body(self.svc.host, dict(self.file_params(), SecretId="x")), 401),
                               (t.signed_body(self.svc.host, self.file_params()), 200)):
                conn.request("POST", "/", body=body, headers={"Content-Type": "application/x-www-form-urlencoded"})
                resp = conn.getresponse()
                resp.read()
                self.assertEqual(resp.status, want)
        finally:
            conn.close()


class StartupTest(unittest.TestCase):
    def test_refuses_to_start_without_credentials(self):
        for missing in ("id", "key"):
            with self.subTest(missing=missing):
                svc = t.Service(secret_id=None if missing == "id" else t.SECRET_ID,
                                secret_key=None if missing == "key" else t.SECRET_KEY)
                with self.assertRaises(RuntimeError):
                    svc.start()
                self.assertNotEqual(svc.proc.wait(timeout=10), 0)
                self.assertIn("OMBREL_SECRET_KEY", svc.log())
                svc.cleanup()

    def test_state_is_made_once_and_reused(self):
        with t.Service() as first:
            state = first.state_dir
            ca = t.read(first.ca)
            modes = {name: os.stat(os.path.join(state, name)).st_mode & 0o777 for name in os.listdir(state)}
            self.assertEqual(modes["ca-key.pem"], 0o600)
            self.assertEqual(modes["localhost-key.pem"], 0o600)
            first.stop()
            again = t.Service(state_dir=state).start()
            try:
                self.assertEqual(t.read(again.ca), ca)
                # The certificate verifies for both names the service answers to.
                for name in ("localhost", "127.0.0.1"):
                    with socket.create_connection(("127.0.0.1", again.port), timeout=10) as raw:
                        with again.context().wrap_socket(raw, server_hostname=name) as tls:
                            self.assertTrue(tls.version())
            finally:
                again.cleanup()

    def test_secret_key_never_logged(self):
        with t.Service() as svc:
            svc.exchange(t.signed_body(svc.host, t.file_params(wav_bytes())))
            svc.exchange(t.signed_body(svc.host, t.file_params(wav_bytes()), key="wrong"))
            svc.stop()
            self.assertNotIn(t.SECRET_KEY, svc.log())
            self.assertEqual(len([l for l in svc.log().splitlines() if l.startswith("dictra-local: ")]), 2)


if __name__ == "__main__":
    unittest.main()
