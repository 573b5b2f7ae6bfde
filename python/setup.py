"""Builds the package ombrel_dictra against an installed OmbrelDictra (its
audio component included), found by pkg-config as ombrel-dictra-audio:

    pip install --no-build-isolation ./python
    PKG_CONFIG_PATH=$HOME/.local/lib/pkgconfig pip install --no-build-isolation ./python

Needs a C++17 compiler, the interpreter's headers (python3-dev) and
pybind11's (pybind11-dev); nothing is downloaded. A shared-library
installation is found at run time through the extension's RUNPATH.
"""
import concurrent.futures
import os
import shlex
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

PACKAGE = "ombrel-dictra-audio"


def pkg_config(*args):
    try:
        run = subprocess.run(["pkg-config", *args, PACKAGE], capture_output=True, text=True)
    except FileNotFoundError:
        sys.exit("pkg-config is needed to find OmbrelDictra (Debian package pkg-config)")
    if run.returncode != 0:
        sys.exit("pkg-config does not find %s: install OmbrelDictra with its audio component, and set "
                 "PKG_CONFIG_PATH=PREFIX/lib/pkgconfig for a prefix of your own\n%s" % (PACKAGE, run.stderr))
    return run.stdout.strip()


def pybind11_includes():
    """pybind11's headers: from its Python package when there is one (a
    virtual environment may not see it), else from pkg-config (pybind11-dev)."""
    try:
        import pybind11
        return [pybind11.get_include()]
    except ImportError:
        pass
    run = subprocess.run(["pkg-config", "--cflags-only-I", "pybind11"], capture_output=True, text=True)
    if run.returncode != 0:
        return []  # /usr/include, where pybind11-dev puts them
    return [flag[2:] for flag in shlex.split(run.stdout)]


def split_flags(flags, prefix):
    picked = [f[len(prefix):] for f in flags if f.startswith(prefix)]
    rest = [f for f in flags if not f.startswith(prefix)]
    return picked, rest


cflags = shlex.split(pkg_config("--cflags"))
libs = shlex.split(pkg_config("--libs"))
include_dirs, other_cflags = split_flags(cflags, "-I")
library_dirs, libs = split_flags(libs, "-L")
libraries, other_libs = split_flags(libs, "-l")
libdir = pkg_config("--variable=libdir")
shared = os.path.exists(os.path.join(libdir, "libombrel-dictra.so"))


class ParallelBuildExt(build_ext):
    """Compiles the module's sources side by side (one extension of many files)."""

    def build_extension(self, ext):
        compiler = self.compiler
        single = compiler.compile

        def compile_all(sources, *args, **kwargs):
            jobs = min(len(sources), os.cpu_count() or 1)
            with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
                parts = list(pool.map(lambda source: single([source], *args, **kwargs), sources))
            return [obj for objects in parts for obj in objects]

        compiler.compile = compile_all
        try:
            super().build_extension(ext)
        finally:
            compiler.compile = single


def sources(*names):
    return [os.path.join("src", name) for name in names]


# Compiled into both modules (their symbols stay hidden in each).
COMMON = sources("python_types.cpp", "py_callable.cpp", "blocking.cpp", "path_arg.cpp", "seconds.cpp")


def module(name, files, link_first=()):
    return Extension(
        "ombrel_dictra." + name,
        sources=files + COMMON,
        include_dirs=include_dirs + pybind11_includes(),
        library_dirs=library_dirs,
        runtime_library_dirs=[libdir] if shared else [],
        extra_compile_args=["-std=c++17", "-fvisibility=hidden", *other_cflags],
        # The libraries after the flags that apply to them (setuptools puts
        # extra_link_args last).
        extra_link_args=[*link_first, *("-l" + lib for lib in libraries), *other_libs],
        language="c++",
    )


# _native takes only the answer's fields from the audio component: with
# --as-needed it does not load FFmpeg's libraries, which _audio needs.
native = module("_native", sources("module.cpp", "bind_outcome.cpp", "bind_client.cpp", "pool.cpp", "bind_pool.cpp"),
                link_first=["-Wl,--as-needed"])
audio = module("_audio", sources("audio_module.cpp", "bind_audio.cpp"))

setup(
    name="ombrel-dictra",
    version=pkg_config("--modversion"),
    description="The OmbrelDictra client library, its pool and audio component, for Python",
    license="Apache-2.0",
    packages=["ombrel_dictra"],
    package_data={"ombrel_dictra": ["py.typed", "_native.pyi", "_audio.pyi"]},
    ext_modules=[native, audio],
    cmdclass={"build_ext": ParallelBuildExt},
    python_requires=">=3.9",
    zip_safe=False,
)
