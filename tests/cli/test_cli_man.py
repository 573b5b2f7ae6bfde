"""dictra's man page renders with transcribe's options; bash completes them."""

import os
import re
import shlex
import subprocess
import sys
import unittest

from cli_support import DICTRA, DictraCase, PKI


class ManAndCompletionTest(DictraCase):
    """The installed man page renders with transcribe's options; bash completes them."""

    MAN = os.environ.get("DICTRA_MAN_PAGE", "")
    COMPLETION = os.environ.get("DICTRA_COMPLETION", "")

    @unittest.skipUnless(MAN, "DICTRA_MAN_PAGE is not set")
    def test_the_man_page_renders_with_transcribes_options(self):
        result = subprocess.run(["man", "-l", "-P", "cat", self.MAN], capture_output=True, timeout=30,
                                env=dict(os.environ, MANWIDTH="100", LANG="C.UTF-8"))
        self.assertEqual(result.returncode, 0, result.stderr)
        text = re.sub(r".\x08", "", result.stdout.decode())
        for word in ("dictra", "transcribe", "--convert", "--text-field", "--dry-run", "--shard", "--resume",
                     "141", "OMBREL_SECRET_KEY"):
            self.assertIn(word, text)

    @unittest.skipUnless(COMPLETION, "DICTRA_COMPLETION is not set")
    def test_bash_completes_options_and_values(self):
        def complete(line):
            script = ("source %s\nCOMP_LINE=%s\nCOMP_POINT=${#COMP_LINE}\nread -ra COMP_WORDS <<< \"$COMP_LINE\"\n"
                      "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                      "_dictra dictra \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                      "printf '%%s\\n' \"${COMPREPLY[@]}\"\n") % (self.COMPLETION, shlex.quote(line))
            result = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True,
                                    timeout=30, cwd=self.tmp)
            self.assertEqual(result.returncode, 0, result.stderr)
            return sorted(result.stdout.decode().split())

        self.assertEqual(complete("dictra transcribe --for"), ["--force", "--format"])
        self.assertEqual(complete("dictra tr"), ["transcribe"])
        self.assertEqual(complete("dictra transcribe --format "), ["csv", "jsonl", "txt"])
        self.assertEqual(complete("dictra transcribe --convert n"), ["never"])


if __name__ == "__main__":
    if not DICTRA or not PKI:
        sys.exit("DICTRA_BIN and DICTRA_TEST_PKI_DIR must be set")
    unittest.main(verbosity=2)
