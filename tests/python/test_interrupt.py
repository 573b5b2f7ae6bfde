"""Ctrl-C: a child interpreter blocked in a call against a server that never
answers gets SIGINT once the server holds its request; the call must raise
KeyboardInterrupt (the library cancels it within 200 ms), long before the
client's time limit of an hour could end it."""
import os
import signal
import subprocess
import sys

import pytest

from conftest import HERE, WAIT, client_env, write_wav

CHILD = r"""
import sys, ombrel_dictra
call, path, then = sys.argv[1], sys.argv[2], sys.argv[3]
client = ombrel_dictra.Client.from_env(timeout=3600)
pool = ombrel_dictra.Pool(client, 2)
calls = {
    "submit": lambda: client.submit(path),
    "submit_audio": lambda: client.submit_audio(open(path, "rb").read()),
    "future": lambda: pool.submit(path).result(),
    "map": lambda: list(pool.map([path, path, path])),
    "transcribe": lambda: ombrel_dictra.transcribe(path, pool, split="pauses"),
}
try:
    calls[call]()
    print("returned", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
# The client is usable afterwards, on a server that answers.
client.set_host(then)
print(client.submit(path).status.value, flush=True)
"""


@pytest.fixture(scope="module")
def speech(tmp_path_factory):
    """Two sentences with a pause between, so that transcribe() sends pieces."""
    folder = tmp_path_factory.mktemp("speech")
    parts = []
    for i, text in enumerate(["good morning how are you today", "the weather is very nice this afternoon"]):
        raw = str(folder / ("raw%d.wav" % i))
        subprocess.run(["flite", "-voice", "slt", "-t", text, "-o", raw], check=True, timeout=60)
        parts.append(raw)
    path = str(folder / "speech.wav")
    subprocess.run(["sox", parts[0], "-r", "16000", "-c", "1", path, "pad", "0", "1.5"], check=True, timeout=60)
    joined = str(folder / "two.wav")
    subprocess.run(["sox", path, parts[1], "-r", "16000", "-c", "1", joined], check=True, timeout=60)
    return joined


@pytest.mark.parametrize("call", ["submit", "submit_audio", "future", "map", "transcribe"])
def test_ctrl_c_cancels_the_blocking_call(call, server_factory, speech, tmp_path):
    held, answering = server_factory("never"), server_factory("verify")
    path = speech if call == "transcribe" else str(write_wav(tmp_path / "clip.wav"))
    child = subprocess.Popen([sys.executable, "-c", CHILD, call, path, answering.host], env=client_env(held),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=HERE)
    try:
        held.wait_for_requests(1)
        assert child.poll() is None
        os.kill(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=WAIT)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert out.splitlines() == ["KeyboardInterrupt", "Ok"], err
    assert err == ""
