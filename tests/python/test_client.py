"""Client against the loopback test server, which verifies each request's
signature and wire format and answers with the digest of the audio it got."""
import datetime
import json
import os
import pathlib
import pickle
import sys
import threading
import urllib.parse

import pytest

import ombrel_dictra
from ombrel_dictra import Status
from conftest import PKI, SECRET_ID, SECRET_KEY, make_client, sha256_of, wait_until, write_wav


class BytesPath:
    """An os.PathLike whose path is bytes."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def verdict(outcome):
    assert outcome.status is Status.OK, outcome
    answer = json.loads(outcome.answer)
    assert answer["verdict"] == "ok", answer
    return answer


class TestSubmit:
    def test_a_file_by_every_kind_of_path_reaches_the_server_whole(self, server, tmp_path):
        # A non-UTF-8 file name, given as bytes, must reach the file system as those bytes.
        odd = os.fsencode(str(tmp_path)) + b"/caf\xe9-\xff.wav"
        write_wav(os.fsdecode(odd), seed=3)
        paths = {"str": str(write_wav(tmp_path / "a.wav", seed=1)), "PathLike": write_wav(tmp_path / "b.wav", seed=2),
                 "bytes": odd, "str with the bytes escaped": os.fsdecode(odd), "PathLike of bytes": BytesPath(odd)}
        client = make_client(server)
        for kind, path in paths.items():
            outcome = client.submit(path)
            answer = verdict(outcome)
            assert answer["DataSHA256"] == sha256_of(os.fspath(path)), kind
            assert int(answer["DataLen"]) == os.path.getsize(path)
            assert outcome.ok and outcome.http_status == 200 and outcome.attempts == 1
            assert outcome.message == "" and outcome.answer_bytes == outcome.answer.encode()
        assert len(server.requests()) == len(paths)
        # One kept connection for all of them.
        assert len(server.connections()) == 1

    def test_bytes_in_memory_in_each_buffer_type(self, server, tmp_path):
        client = make_client(server)
        audio = write_wav(tmp_path / "m.wav", seed=7).read_bytes()
        for data in (audio, bytearray(audio), memoryview(audio)):
            answer = verdict(client.submit_audio(data))
            assert answer["DataSHA256"] == sha256_of(tmp_path / "m.wav")

    def test_url_mode_sends_the_url_as_signed(self, server):
        client = make_client(server, source="url")
        assert client.source == "url"
        url = "https://media.example/clips/one%20two.wav?x=1"
        # The server records the value as it was on the wire, percent-encoded.
        assert urllib.parse.unquote(verdict(client.submit(url))["Url"]) == url

    def test_failures_are_outcomes_with_the_library_messages(self, server, tmp_path):
        client = make_client(server)
        cases = [
            (lambda: client.submit(str(tmp_path / "missing.wav")), Status.FILE_ERROR, "the file cannot open!"),
            (lambda: client.submit(""), Status.INVALID_ARGUMENT, "fileURI cannot empty!"),
            (lambda: client.submit_audio(b""), Status.INVALID_ARGUMENT, "the audio cannot be empty!"),
            (lambda: client.submit(str(tmp_path)), Status.FILE_ERROR, None),
        ]
        for call, status, message in cases:
            outcome = call()
            assert outcome.status is status and not outcome.ok, outcome
            assert outcome.attempts == 0 and outcome.answer == ""
            if message:
                assert outcome.message == message
            with pytest.raises(ombrel_dictra.SubmissionError) as raised:
                outcome.raise_for_status()
            assert raised.value.outcome is outcome and raised.value.status is status
            assert str(raised.value).startswith(status.value + ":")
        assert server.requests() == []

    def test_a_refused_connection_is_a_transport_error(self, tmp_path):
        client = ombrel_dictra.Client(SECRET_ID, SECRET_KEY, host="localhost:1", ca_bundle=os.path.join(PKI, "ca.pem"))
        outcome = client.submit(write_wav(tmp_path / "x.wav"))
        assert outcome.status is Status.TRANSPORT_ERROR and outcome.attempts == 1
        assert outcome.message.startswith("curl_easy_perform() failed:")

    def test_a_time_limit_that_passes_is_a_timeout(self, server_factory, wav):
        client = make_client(server_factory("never"), timeout=1)
        outcome = client.submit(wav)
        assert outcome.status is Status.TIMEOUT, outcome
        assert outcome.error().startswith("Timeout: ")


class TestAnswers:
    def test_text_and_error_read_the_answer_by_json_pointer(self, server_factory, wav):
        ok = make_client(server_factory("verify")).submit(wav)
        assert ok.text("/verdict") == "ok"
        assert ok.text() == ""  # no "/result" in this answer
        assert ok.error() is None
        assert ok.json()["verdict"] == "ok"
        assert ok.raise_for_status() is ok
        refused = make_client(server_factory("status500")).submit(wav)
        assert refused.ok and refused.http_status == 500
        assert refused.error() == "HTTPStatus: HTTP 500"
        with pytest.raises(ombrel_dictra.SubmissionError, match="^HTTPStatus: HTTP 500$"):
            refused.raise_for_status()
        for bad in ("verdict", "/~2"):
            with pytest.raises(ValueError):
                ok.text(bad)
            with pytest.raises(ValueError):
                ok.error(bad)

    def test_the_answer_limit(self, server_factory, wav):
        client = make_client(server_factory("chunked"))
        whole = client.submit(wav)
        assert whole.status is Status.OK and len(whole.answer_bytes) > 1000
        # Every answer of this server has the same length (only its audio key differs).
        client.set_max_answer_bytes(len(whole.answer_bytes))
        exact = client.submit(wav)
        assert exact.status is Status.OK and len(exact.answer_bytes) == len(whole.answer_bytes)
        client.set_max_answer_bytes(len(whole.answer_bytes) - 1)
        over = client.submit(wav)
        assert over.status is Status.ANSWER_TOO_LARGE and over.answer_bytes == b""
        assert over.message == "the answer is larger than the limit!"


class TestRetriesAndCallbacks:
    def test_retries_are_told_before_each_pause(self, server_factory, wav):
        server = server_factory("status500")
        client = make_client(server)
        events = []
        client.set_retry_callback(events.append)
        client.set_retry_policy(3, 0, datetime.timedelta(0))
        outcome = client.submit(wav)
        assert outcome.http_status == 500 and outcome.attempts == 3
        assert [(e.attempt, e.status, e.http_status, e.pause) for e in events] == [
            (1, Status.OK, 500, 0.0), (2, Status.OK, 500, 0.0)]
        assert len(server.requests()) == 3

    def test_progress_reaches_the_body_the_server_read(self, server, tmp_path):
        client = make_client(server)
        calls = []
        client.set_progress_callback(lambda sent, total: calls.append((sent, total, threading.get_ident())))
        outcome = client.submit(write_wav(tmp_path / "long.wav", seconds=8))
        verdict(outcome)
        body = server.requests()[-1]["body_length"]
        assert calls and all(total == body for _, total, _ in calls)
        sent = [s for s, _, _ in calls]
        assert sent == sorted(sent) and sent[-1] == body
        client.set_progress_callback(None)
        calls.clear()
        verdict(client.submit(tmp_path / "long.wav"))
        assert calls == []

    def test_a_callback_that_raises_is_reported_and_the_submission_goes_on(self, server, wav, monkeypatch):
        reported = []
        monkeypatch.setattr(sys, "unraisablehook", reported.append)

        def broken(sent, total):
            raise ValueError("broken callback %d" % total)

        client = make_client(server)
        client.set_progress_callback(broken)
        verdict(client.submit(wav))
        assert reported, "the callback's exception was not reported"
        assert all(r.exc_type is ValueError and "broken callback" in str(r.exc_value) for r in reported)
        assert reported[0].object is broken

    def test_callbacks_must_be_callable(self, server):
        client = make_client(server)
        for setter in (client.set_progress_callback, client.set_retry_callback):
            with pytest.raises(TypeError):
                setter(42)


class TestArguments:
    @pytest.mark.parametrize("kwargs, message", [
        (dict(secret_id=""), "SecretId cannot empty!"),
        (dict(secret_key=""), "SecretKey cannot empty!"),
        (dict(engine="12k"), "EngSerViceType must be 8k or 16k!"),
        (dict(voice_format="ogg"), "VoiceFormat must be mp3 or wav!"),
        (dict(source="disk"), 'source must be "file" or "url", not "disk"'),
        (dict(host="bad host"), "the service host must be a host name with an optional :port!"),
        (dict(ca_bundle="/nonexistent/ca.pem"), "the CA bundle must be a readable regular file!"),
        (dict(proxy="ftp://proxy"), "the proxy must be an http, https or socks5 URL!"),
        (dict(timeout=0), "the time limit must be 1 to 3600 seconds!"),
        (dict(timeout=3601), "the time limit must be 1 to 3600 seconds!"),
    ])
    def test_refused_settings_raise_value_error_with_the_library_message(self, kwargs, message):
        args = dict(secret_id=SECRET_ID, secret_key=SECRET_KEY)
        args.update(kwargs)
        with pytest.raises(ValueError) as raised:
            ombrel_dictra.Client(**args)
        assert str(raised.value) == message

    @pytest.mark.parametrize("call", [
        lambda c: c.set_max_answer_bytes(0),
        lambda c: c.set_max_answer_bytes(-1),
        lambda c: c.set_max_answer_bytes(2**30 + 1),
        lambda c: c.set_max_answer_bytes(2**70),
        lambda c: c.set_retry_policy(0),
        lambda c: c.set_retry_policy(101),
        lambda c: c.set_retry_policy(3, -0.5),
        lambda c: c.set_retry_policy(3, 2.0, 1.0),
        lambda c: c.set_retry_policy(3, float("nan")),
        lambda c: c.set_retry_policy(3, 1, float("inf")),
        lambda c: c.set_retry_policy(3, 1, 3601),
        lambda c: c.set_retry_policy(3, datetime.timedelta(seconds=-1)),
        lambda c: c.set_timeout(-5),
        lambda c: c.set_encoding_threads(65),
        lambda c: c.set_encoding_threads(-1),
        lambda c: c.set_host("localhost:99999"),
    ])
    def test_out_of_range_values_raise_value_error_and_keep_the_setting(self, server, call):
        client = make_client(server)
        before = (client.max_answer_bytes, client.timeout, client.encoding_threads, client.host)
        with pytest.raises(ValueError):
            call(client)
        assert (client.max_answer_bytes, client.timeout, client.encoding_threads, client.host) == before

    @pytest.mark.parametrize("call", [
        lambda c: c.submit(3),
        lambda c: c.submit(None),
        lambda c: c.submit_audio("text is not audio"),
        lambda c: c.submit_audio(None),
        lambda c: c.set_max_answer_bytes("10"),
        lambda c: c.set_retry_policy(3, "1"),
        lambda c: c.set_retry_policy(3, True),
        lambda c: c.set_retry_policy(2.5),
        lambda c: c.set_timeout(1.5),
        lambda c: c.set_ca_bundle(7),
        lambda c: ombrel_dictra.Client(1, 2),
        lambda c: ombrel_dictra.Pool("not a client", 2),
    ])
    def test_wrong_types_raise_type_error(self, server, call):
        with pytest.raises(TypeError):
            call(make_client(server))

    def test_a_path_with_a_nul_is_refused_before_the_library_could_shorten_it(self, server, tmp_path):
        write_wav(tmp_path / "a")
        client = make_client(server)
        for path in (str(tmp_path / "a") + "\0.wav", os.fsencode(str(tmp_path / "a")) + b"\0.wav"):
            with pytest.raises(ValueError, match="null"):
                client.submit(path)
        assert server.requests() == []

    def test_settings_read_back(self, server):
        client = make_client(server, engine="8k", voice_format="mp3", timeout=7, proxy="http://proxy.example:3128")
        assert (client.secret_id, client.engine, client.voice_format, client.timeout) == (SECRET_ID, "8k", "mp3", 7)
        assert client.host == server.host and client.proxy == "http://proxy.example:3128"
        assert client.ca_bundle == os.path.join(PKI, "ca.pem")
        client.set_proxy(None)
        client.set_ca_bundle(None)
        client.set_encoding_threads(2)
        client.set_max_answer_bytes(4096)
        assert (client.proxy, client.ca_bundle, client.encoding_threads, client.max_answer_bytes) == (None, None, 2,
                                                                                                     4096)
        client.set_encoding_threads(None)
        assert client.encoding_threads is None

    def test_from_env(self, server, monkeypatch):
        monkeypatch.setenv("OMBREL_SECRET_ID", SECRET_ID)
        monkeypatch.setenv("OMBREL_SECRET_KEY", SECRET_KEY)
        monkeypatch.setenv("OMBREL_DICTRA_HOST", server.host)
        monkeypatch.setenv("OMBREL_CA_BUNDLE", os.path.join(PKI, "ca.pem"))
        client = ombrel_dictra.Client.from_env(engine="8k")
        assert client.host == server.host and client.engine == "8k"
        monkeypatch.delenv("OMBREL_SECRET_KEY")
        with pytest.raises(ValueError, match="OMBREL_SECRET_KEY"):
            ombrel_dictra.Client.from_env()

    def test_the_secret_key_is_never_shown_or_pickled(self, server):
        client = make_client(server)
        shown = repr(client) + str(client) + repr(dir(client))
        shown += "".join(repr(getattr(client, n)) for n in dir(client) if not n.startswith("_"))
        assert SECRET_KEY not in shown
        with pytest.raises(TypeError):
            pickle.dumps(client)


class TestThreads:
    def test_eight_threads_wait_on_the_server_at_once(self, server_factory, wav):
        # The server answers nothing: the eight requests can only be in
        # flight together if each thread's submit let the others run.
        server = server_factory("never")
        clients = [make_client(server) for _ in range(8)]
        outcomes = [None] * 8

        def run(i):
            outcomes[i] = clients[i].submit(wav)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        server.wait_for_requests(8)
        assert all(t.is_alive() for t in threads)
        for c in clients:
            c.cancel()
        for t in threads:
            t.join(timeout=60)
        assert [o.status for o in outcomes] == [Status.CANCELLED] * 8
        assert all(o.message == "the submission was cancelled!" for o in outcomes)

    def test_cancel_from_another_thread_and_the_client_goes_on(self, server_factory, wav):
        held = server_factory("never")
        client = make_client(held)
        got = []
        t = threading.Thread(target=lambda: got.append(client.submit(wav)))
        t.start()
        held.wait_for_requests(1)
        client.cancel()
        t.join(timeout=60)
        assert got[0].status is Status.CANCELLED
        client.set_host(server_factory("verify").host)
        verdict(client.submit(wav))

    def test_a_client_busy_on_one_thread_refuses_another(self, server_factory, wav):
        held = server_factory("never")
        client = make_client(held)
        t = threading.Thread(target=client.submit, args=(wav,))
        t.start()
        held.wait_for_requests(1)
        try:
            for call in (lambda: client.submit(wav), lambda: client.set_timeout(5), lambda: ombrel_dictra.Pool(client, 2)):
                with pytest.raises(RuntimeError, match="another thread"):
                    call()
        finally:
            client.cancel()
            t.join(timeout=60)

    def test_a_copy_has_the_settings_and_a_connection_of_its_own(self, server, wav):
        import copy
        client = make_client(server, engine="8k", timeout=9)
        verdict(client.submit(wav))
        twin = copy.copy(client)
        assert (twin.engine, twin.timeout, twin.host) == ("8k", 9, server.host)
        verdict(twin.submit(wav))
        assert len(server.connections()) == 2
