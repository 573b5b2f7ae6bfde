"""The package as users get it: placed by cmake --install beside the
libraries, and built by pip (offline, --no-build-isolation) in a virtual
environment against that installed OmbrelDictra. Each then sends a
recording to the loopback test server from a fresh interpreter."""
import json
import os
import shutil
import subprocess
import sys

import pytest

from conftest import HERE, client_env, sha256_of, write_wav

BUILD = os.environ.get("OMBREL_BUILD_DIR", "")
SITE = os.environ.get("OMBREL_PYTHON_INSTALL_DIR", "")
SOURCE = os.path.join(HERE, "..", "..", "python")
PACKAGE_FILES = {"__init__.py", "_errors.py", "_pool.py", "_status.py", "_native.pyi", "_audio.pyi", "py.typed"}

pytestmark = pytest.mark.skipif(not BUILD or not SITE, reason="OMBREL_BUILD_DIR and OMBREL_PYTHON_INSTALL_DIR unset")

# Submits, then loads the audio component: FFmpeg's libraries come with it only.
SEND = ("import json, sys, ombrel_dictra\n"
        "ffmpeg = lambda: any('libavcodec' in line for line in open('/proc/self/maps'))\n"
        "outcome = ombrel_dictra.Client.from_env().submit(sys.argv[1]).raise_for_status()\n"
        "before = ffmpeg()\n"
        "assert ombrel_dictra.srt([ombrel_dictra.Segment(0, 1000, 'x')]).startswith('1\\n')\n"
        "print(json.dumps({'file': ombrel_dictra.__file__, 'sha256': outcome.json()['DataSHA256'],\n"
        "                  'ffmpeg': [before, ffmpeg()]}))\n")


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    where = str(tmp_path_factory.mktemp("prefix"))
    subprocess.run(["cmake", "--install", BUILD, "--prefix", where], check=True, capture_output=True, timeout=300)
    return where


def send(python, server, clip, cwd, **env):
    run = subprocess.run([python, "-c", SEND, str(clip)], env=client_env(server, **env), cwd=cwd,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def test_cmake_install_places_the_package_beside_the_libraries(prefix, server, tmp_path):
    package = os.path.join(prefix, SITE, "ombrel_dictra")
    names = set(os.listdir(package))
    modules = {n.split(".")[0] for n in names if n.endswith(".so")}
    assert {n for n in names if not n.endswith(".so")} == PACKAGE_FILES and modules == {"_native", "_audio"}
    clip = write_wav(tmp_path / "clip.wav", seed=11)
    got = send(sys.executable, server, clip, str(tmp_path), PYTHONPATH=os.path.join(prefix, SITE))
    assert got["file"] == os.path.join(package, "__init__.py")
    assert got["sha256"] == sha256_of(clip) and got["ffmpeg"] == [False, True]


def test_pip_builds_it_offline_in_a_virtual_environment(prefix, server, tmp_path):
    venv = str(tmp_path / "venv")
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True, timeout=120)
    source = str(tmp_path / "python")
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"), PIP_NO_INDEX="1",
               PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PYTHONPATH", None)  # the build tree's package must not stand in
    python = os.path.join(venv, "bin", "python")
    pip = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", source], env=env,
                         capture_output=True, text=True, timeout=900)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    clip = write_wav(tmp_path / "clip.wav", seed=12)
    got = send(python, server, clip, str(tmp_path), PYTHONPATH="")
    assert got["file"].startswith(venv + os.sep)
    assert got["sha256"] == sha256_of(clip) and got["ffmpeg"] == [False, True]
