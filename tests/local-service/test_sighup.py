"""SIGHUP to dictra-local: --log-file is opened again (after logrotate has
moved it away, as its default "create" mode does) and --media-dir resolved
again (a link to it switched to a new folder). Each step waits for the
service's own log line that says it was done; no sleeps."""

import os
import re
import shutil
import signal
import tempfile
import unittest

import dictra_local_testlib as t
from attack_support import wav
from probe_support import get


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def hangup(svc, log_path, count):
    """Sends SIGHUP and waits for the count-th "SIGHUP:" line in log_path; returns it."""
    svc.proc.send_signal(signal.SIGHUP)
    lines = t.wait_until(lambda: [l for l in read(log_path).splitlines() if "SIGHUP:" in l][count - 1:],
                         "SIGHUP number %d to be logged in %s" % (count, log_path), detail=lambda: read(log_path))
    return lines[0]


class HangupTest(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dictra-sighup-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_log_file_is_opened_again_after_rotation(self):
        log = os.path.join(self.dir, "dictra-local.log")
        with t.Service(workers=1, args=["--log-file", log]) as svc:
            self.assertEqual(get(svc, "/nothing/before")[0], 404)
            t.wait_until(lambda: "/nothing/before" in read(log), "the first answer's line in the log file")
            os.rename(log, log + ".1")  # what logrotate does before it signals
            self.assertEqual(get(svc, "/nothing/between")[0], 404)
            line = hangup(svc, log, 1)
            self.assertIn("log file opened again", line)
            self.assertEqual(get(svc, "/nothing/after")[0], 404)
            t.wait_until(lambda: "/nothing/after" in read(log), "the next answer's line in the new file")
            old, new = read(log + ".1"), read(log)
            # Lines written before the signal stay in the moved file; none is lost.
            self.assertIn("SIGHUP: log file opened again", new)
            self.assertIn("/nothing/before", old)
            self.assertIn("/nothing/between", old)
            self.assertNotIn("/nothing/after", old)
            self.assertNotIn("/nothing/before", new)
            self.assertEqual(oct(os.stat(log).st_mode & 0o777), oct(0o640 & ~current_umask()))
            # Standard error got none of it, and the service still stops cleanly.
            svc.stop()
            self.assertEqual(svc.proc.returncode, 0)
            self.assertEqual(svc.log(), "")

    def test_media_dir_is_resolved_again(self):
        first, second = os.path.join(self.dir, "2024-01"), os.path.join(self.dir, "2024-02")
        os.mkdir(first)
        os.mkdir(second)
        for folder, name in ((first, "old.wav"), (second, "new.wav")):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(wav(0.5))
        current = os.path.join(self.dir, "current")
        os.symlink(first, current)
        log = os.path.join(self.dir, "dictra-local.log")
        with t.Service(workers=1, args=["--media-dir", current, "--log-file", log]) as svc:
            self.assertEqual(get(svc, "/media/old.wav")[0], 200)
            # A file added to the folder is served at once: lookups are per request.
            with open(os.path.join(first, "added.wav"), "wb") as f:
                f.write(wav(0.5))
            self.assertEqual(get(svc, "/media/added.wav")[0], 200)
            # The link switched to the next folder (made aside and renamed
            # over it, as a deployment does): served only after SIGHUP.
            os.symlink(second, current + ".tmp")
            os.rename(current + ".tmp", current)
            self.assertEqual(get(svc, "/media/new.wav")[0], 404)
            self.assertEqual(get(svc, "/media/old.wav")[0], 200)
            line = hangup(svc, log, 1)
            self.assertTrue(re.search(r"media files from %s \(was %s\)" % (re.escape(second), re.escape(first)), line),
                            line)
            self.assertEqual(get(svc, "/media/new.wav")[0], 200)
            self.assertEqual(get(svc, "/media/old.wav")[0], 404)
            # URL mode reads from the new folder too.
            url = "https://%s/media/new.wav" % svc.host
            status, _, answer = svc.exchange(t.signed_body(svc.host, t.url_params(url, engine="16k")))
            self.assertEqual(status, 200, answer)
            self.assertEqual(answer["audio_duration_ms"], 500)
            # A folder that has gone: the one in use is kept, and the log says so.
            os.unlink(current)
            line = hangup(svc, log, 2)
            self.assertIn("still serving %s" % second, line)
            self.assertEqual(get(svc, "/media/new.wav")[0], 200)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == "__main__":
    unittest.main()
