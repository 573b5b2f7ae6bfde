"""examples/cluster: each scheduler's command line for every index at once
covers each entry once."""

import json
import os
import re
import subprocess
import sys
import unittest

from cli_support import DICTRA, DictraCase, HERE, PKI, RUN_TIMEOUT, dictra_env, write_wav


class ClusterTest(DictraCase):
    """examples/cluster: each scheduler's command line for every index at once covers each entry once."""

    EXAMPLES = os.path.join(HERE, "..", "..", "examples", "cluster")

    def corpus(self):
        corpus = os.path.join(self.tmp, "recordings")
        os.makedirs(corpus)
        for i in range(30):
            write_wav(os.path.join(corpus, "take-%02d.wav" % i), 8000, 0.03, 600 + i)
        return corpus

    def run_all_at_once(self, commands):
        """Runs (argv, env) pairs together; then the README's merge line, and checks the merged rows."""
        procs = [subprocess.Popen(argv, cwd=self.tmp, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for argv, env in commands]
        for proc in procs:
            out, err = proc.communicate(timeout=RUN_TIMEOUT)
            self.assertNoSecret(out, err)
            self.assertEqual(proc.returncode, 0, err)
        with open(os.path.join(self.EXAMPLES, "README.md")) as f:
            merge = [line for line in f.read().splitlines() if line.startswith("cat rows-")]
        self.assertEqual(len(merge), 1)
        merged = subprocess.run(["bash", "-c", merge[0]], cwd=self.tmp, capture_output=True, timeout=30)
        self.assertEqual(merged.returncode, 0, merged.stderr)
        rows = self.read_rows(os.path.join(self.tmp, "rows.jsonl"))
        self.assertEqual(sorted(os.path.basename(r["path"]) for r in rows),
                         sorted("take-%02d.wav" % i for i in range(30)))
        for k in range(len(commands)):
            self.assertGreater(len(self.read_rows(os.path.join(self.tmp, "rows-%d.jsonl" % k))), 0, k)

    def test_the_slurm_array_script_for_every_index_at_once(self):
        with open(os.path.join(self.EXAMPLES, "transcribe.sbatch")) as f:
            script = f.read()
        self.assertIn("#SBATCH --array=1-7:2", script)
        corpus = self.corpus()
        server = self.server()
        commands = []
        for task in (1, 3, 5, 7):  # --array=1-7:2, with what Slurm sets in each task
            env = dictra_env(server.host, SLURM_ARRAY_TASK_ID=str(task), SLURM_ARRAY_TASK_MIN="1",
                             SLURM_ARRAY_TASK_MAX="7", SLURM_ARRAY_TASK_STEP="2", SLURM_ARRAY_TASK_COUNT="4",
                             SLURM_ARRAY_JOB_ID="4242", SLURM_JOB_ID=str(4242 + task), SLURM_CPUS_PER_TASK="2",
                             DICTRA=DICTRA, RECORDINGS=corpus, OUT=self.tmp)
            commands.append((["bash", "-c", script, "transcribe.sbatch"], env))
        self.run_all_at_once(commands)
        self.assertEqual(len(server.records()), 30)

    def test_the_indexed_job_manifests_command_for_every_index_at_once(self):
        with open(os.path.join(self.EXAMPLES, "transcribe-indexed-job.yaml")) as f:
            manifest = f.read()
        self.assertIn("completionMode: Indexed", manifest)
        completions = int(re.search(r"completions: (\d+)", manifest).group(1))
        count = re.search(r'name: DICTRA_SHARD_COUNT\s+value: "(\d+)"', manifest).group(1)
        self.assertEqual(int(count), completions)
        self.assertIn("secretKeyRef", manifest)
        command = json.loads(re.search(r"command: (\[.*?\])", manifest, re.S).group(1))
        corpus = self.corpus()
        server = self.server()
        commands = []
        for index in range(completions):
            # As the kubelet expands $(VAR) and the volumes mount.
            argv = [DICTRA if a == "dictra" else a.replace("$(JOB_COMPLETION_INDEX)", str(index))
                    .replace("/rows/", self.tmp + "/").replace("/recordings", corpus) for a in command]
            commands.append((argv, dictra_env(server.host, JOB_COMPLETION_INDEX=str(index), DICTRA_SHARD_COUNT=count)))
        self.run_all_at_once(commands)
        self.assertEqual(len(server.records()), 30)


if __name__ == "__main__":
    if not DICTRA or not PKI:
        sys.exit("DICTRA_BIN and DICTRA_TEST_PKI_DIR must be set")
    unittest.main(verbosity=2)
