"""loopback_server.py as a child process of a Python test: started with its
arguments and the test credentials in its environment, its port read from
its first line, stopped by closing its standard input (--watch-stdin)."""

import os
import re
import subprocess
import sys

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "loopback_server.py")


class LoopbackProcess:

    def __init__(self, args, pki, secret_id, secret_key):
        cmd = [sys.executable, SERVER, "--cert", os.path.join(pki, "server.pem"), "--key",
               os.path.join(pki, "server.key"), "--watch-stdin"] + list(args)
        env = dict(os.environ, OMBREL_SECRET_KEY=secret_key, OMBREL_SECRET_ID=secret_id)
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        line = self.proc.stdout.readline().decode()
        m = re.fullmatch(r"listening on https://localhost:(\d+)\n", line)
        if not m:
            self.stop()
            raise RuntimeError("the test server did not start: %r" % line)
        self.host = "localhost:" + m.group(1)

    def stop(self, timeout=20):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=timeout)
        self.proc.stdout.close()
