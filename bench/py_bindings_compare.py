#!/usr/bin/env python3
"""The Python bindings beside the standard-library Python client and the
C++ programs, in one rotation, over loopback HTTPS to the nginx sink that
bench/compare uses (its servers, certificates and timing are borrowed from
there).

  many     200 x 160 KB on one kept connection: py_keepalive_client.py,
           py_bindings_client.py and many_clips, each --threads 1 --count 200
  threads  8 threads x 25, a connection per thread: the same three
  pool     8 x 25 through one Pool of 8 connections (py_bindings_client.py
           --pool 8), beside many_clips --threads 8 --count 25
  big      one 64 MiB recording: the demo and py_bindings_client.py; peak
           RSS from GNU time

  bench/py_bindings_compare.py --build build/hH
  bench/py_bindings_compare.py --build build/hH --workload many --runs 9
  bench/py_bindings_compare.py --build build/hH --smoke

--build names a tree with many_clips (OMBREL_DICTRA_BUILD_BENCH),
Dictratestdemo and the Python package (OMBREL_DICTRA_BUILD_PYTHON). The
bindings' overhead over C++ is per request: in the same rotation the two
also run five times the requests ("*5"), and (median at 5N - median at N) /
4N is the cost of one more request, process start and import left out. Before the timed runs each client sends two requests (per
connection) to the checking sink (tests/support/loopback_server.py), which checks each one; then the clients run
alternately (A B C ... then the reverse), --runs times.
"""
import argparse
import hashlib
import importlib.machinery
import importlib.util
import os
import secrets
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def load_compare():
    loader = importlib.machinery.SourceFileLoader("bench_compare", os.path.join(HERE, "compare"))
    spec = importlib.util.spec_from_loader("bench_compare", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


compare = load_compare()
MiB = compare.MiB


class Work:
    def __init__(self, name, size, threads=None, count=None, pool=None):
        self.name, self.size, self.threads, self.count, self.pool = name, size, threads, count, pool

    @property
    def kept(self):
        return self.threads is not None


def workloads(names, smoke):
    table = {
        "many": Work("many", compare.CLIP, 1, 5 if smoke else 200),
        "threads": Work("threads", compare.CLIP, 2 if smoke else 8, 5 if smoke else 25),
        "pool": Work("pool", compare.CLIP, 2 if smoke else 8, 5 if smoke else 25, pool=2 if smoke else 8),
        "big": Work("big", MiB if smoke else 64 * MiB),
    }
    unknown = [n for n in names if n not in table]
    if unknown:
        raise SystemExit("unknown workload(s) %s (many, threads, pool, big)" % ", ".join(unknown))
    return [table[n] for n in names]


def commands(work, args, count):
    """{label: argv}; kept workloads also at a fifth of the count for bindings and c++."""
    client = os.path.join(HERE, "py_bindings_client.py")
    if not work.kept:
        return {"c++": [args.demo], "bindings": [args.python, client, "test.wav"]}
    shape = lambda n: ["--threads", str(work.threads), "--count", str(n), "test.wav"]  # noqa: E731
    pool = ["--pool", str(work.pool)] if work.pool else []
    cmds = {"bindings": [args.python, client, *pool, *shape(count)], "c++": [args.many_clips, *shape(count)]}
    if not work.pool:
        cmds["python"] = [args.python, os.path.join(HERE, "py_keepalive_client.py"), *shape(count)]
    if count > 2:  # not in the checked runs
        cmds["bindings*5"] = [args.python, client, *pool, *shape(count * 5)]
        cmds["c++*5"] = [args.many_clips, *shape(count * 5)]
    return cmds


def checked(work, args, folder, env, sink, sha256):
    """Two requests per connection of each client to the checking sink."""
    sink_env = dict(env, OMBREL_DICTRA_HOST="localhost:%d" % sink.port)
    want = work.threads * 2 if work.kept else 1
    for name, cmd in commands(work, args, 2).items():
        if name.endswith("*5"):
            continue
        seen = len(sink.requests())
        out = os.path.join(folder, name.replace("/", "-") + ".out")
        code = compare.timed(cmd, folder, sink_env, out)[2]
        deadline = time.monotonic() + 5
        while len(sink.requests()) - seen < want and time.monotonic() < deadline:
            time.sleep(0.02)
        got = sink.requests()[seen:]
        bad = [e for e in got if e.get("verdict") != "ok" or e.get("sha256") != sha256]
        if code != 0 or len(got) != want or bad:
            with open(out, "rb") as f:
                text = f.read().decode("latin-1").strip()
            raise SystemExit("%s failed its checked run of %s (exit %s, %d of %d requests): %s %s" % (
                name, work.name, code, len(got), want, text, bad[:1]))


def measure(work, args, tmp, env, sink):
    folder = os.path.join(tmp, work.name)
    os.makedirs(folder)
    wav = os.path.join(folder, "test.wav")
    compare.write_wav(wav, work.size, seed=work.size)
    with open(wav, "rb") as f:
        sha256 = hashlib.sha256(f.read()).hexdigest()
    checked(work, args, folder, env, sink, sha256)
    cmds = commands(work, args, work.count)
    for name, cmd in cmds.items():  # unmeasured, the same path as the timed runs
        if compare.timed(cmd, folder, env, os.path.join(folder, "warm.out"))[2] != 0:
            raise SystemExit("%s failed its warm-up run on %s" % (name, work.name))
    results = {name: {"wall": [], "cpu": [], "rss": []} for name in cmds}
    for i in range(args.runs):
        order = list(cmds.items())
        if i % 2:
            order.reverse()
        for name, cmd in order:
            wall, _rss, code, cpu = compare.timed(cmd, folder, env, os.path.join(folder, "run.out"))
            if code != 0:
                raise SystemExit("%s exited with %d in a timed run of %s" % (name, code, work.name))
            results[name]["wall"].append(wall)
            results[name]["cpu"].append(cpu)
    if not work.kept and os.access(compare.GNU_TIME, os.X_OK):
        for _ in range(args.rss_runs):
            for name, cmd in cmds.items():
                _wall, rss, code, _cpu = compare.timed(cmd, folder, env, os.path.join(folder, "rss.out"),
                                                       peak_by_time=True)
                if code != 0:
                    raise SystemExit("%s exited with %d in a memory run" % (name, code))
                results[name]["rss"].append(rss)
    os.unlink(wav)
    return results


def report(work, results):
    med = lambda name, key="wall": statistics.median(results[name][key])  # noqa: E731
    if work.kept:
        title = "%s: %d thread(s) x %d x %d bytes%s" % (work.name, work.threads, work.count, work.size,
                                                       ", one Pool of %d" % work.pool if work.pool else "")
    else:
        title = "%s: one recording of %.0f MiB" % (work.name, work.size / MiB)
    print("\n%s; %d timed runs each (medians)" % (title, len(results["c++"]["wall"])))
    print("  %-11s %10s %22s %10s %12s" % ("client", "median s", "min .. max s", "CPU s", "peak RSS MiB"))
    for name, r in results.items():
        rss = "%12.1f" % (statistics.median(r["rss"]) / MiB) if r["rss"] else "%12s" % "-"
        print("  %-11s %10.4f %10.4f .. %-8.4f %10.4f %s" % (name, med(name), min(r["wall"]), max(r["wall"]),
                                                            med(name, "cpu"), rss))
    if "python" in results:
        pairs = sorted(b / p for b, p in zip(results["bindings"]["wall"], results["python"]["wall"]))
        print("  bindings/python: wall %.3f (pair by pair %.3f .. %.3f)" % (
            med("bindings") / med("python"), pairs[0], pairs[-1]))
    print("  bindings/c++: wall %.3f" % (med("bindings") / med("c++")))
    if "c++*5" in results:
        more = 4 * work.threads * work.count
        for key, what in (("wall", "wall"), ("cpu", "CPU")):
            per = {name: (med(name + "*5", key) - med(name, key)) / more for name in ("bindings", "c++")}
            print("  one more request, %s: bindings %.1f us, c++ %.1f us; bindings' overhead %+.1f%% of c++" % (
                what, per["bindings"] * 1e6, per["c++"] * 1e6, 100 * (per["bindings"] / per["c++"] - 1)))
    if results["c++"]["rss"]:
        print("  peak RSS bindings/c++: %.3f" % (med("bindings", "rss") / med("c++", "rss")))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="a build tree with many_clips, Dictratestdemo and python/")
    parser.add_argument("--workload", default="many,threads,pool,big")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--rss-runs", type=int, default=3)
    parser.add_argument("--python", default=compare.default_python())
    parser.add_argument("--smoke", action="store_true", help="tiny workloads, one run: it all still works")
    args = parser.parse_args()
    if args.smoke:
        args.runs, args.rss_runs = 1, 1
    build = os.path.abspath(args.build)
    args.many_clips = os.path.join(build, "bench", "many_clips")
    args.demo = os.path.join(build, "Dictratestdemo", "Dictratestdemo")
    package = os.path.join(build, "python")
    for path in (args.many_clips, args.demo, os.path.join(package, "ombrel_dictra", "__init__.py")):
        if not os.path.exists(path):
            parser.error("%s is missing: build many_clips, Dictratestdemo and ombrel_dictra_python there" % path)
    works = workloads([w for w in args.workload.split(",") if w], args.smoke)
    tmp = tempfile.mkdtemp(prefix="ombrel-bindings-")
    servers = []
    try:
        ca_pem, cert, key = compare.make_ca(tmp)
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env.update(OMBREL_SECRET_ID="AKIDthrowaway" + secrets.token_hex(8), OMBREL_SECRET_KEY=secrets.token_urlsafe(30),
                   OMBREL_CA_BUNDLE=ca_pem, PYTHONPATH=package, PYTHONDONTWRITEBYTECODE="1")
        sink = compare.Sink(tmp, cert, key, env)
        servers.append(sink.proc)
        nginx = compare.Nginx(tmp, cert, key)
        servers.append(nginx.proc)
        env["OMBREL_DICTRA_HOST"] = "localhost:%d" % nginx.port
        print("machine: %d cores usable, load %.1f; Python clients on %s; nginx with %d workers" % (
            len(os.sched_getaffinity(0)), os.getloadavg()[0], args.python, nginx.workers))
        for work in works:
            report(work, measure(work, args, tmp, env, sink))
            sys.stdout.flush()
    finally:
        for proc in reversed(servers):
            compare.stop(proc)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
