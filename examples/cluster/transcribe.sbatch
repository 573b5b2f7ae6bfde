#!/bin/bash
# A Slurm array job: each task transcribes its own share of the folder and
# writes rows-K.jsonl (K = 0..3 for the four tasks 1, 3, 5, 7). Submitting
# the same job again resumes each share where it stopped.
#
#   export OMBREL_SECRET_ID=... OMBREL_SECRET_KEY=...   # sbatch passes the environment on
#   RECORDINGS=/data/recordings OUT=/data/rows sbatch transcribe.sbatch
#
#SBATCH --job-name=dictra
#SBATCH --array=1-7:2
#SBATCH --cpus-per-task=4
#SBATCH --time=04:00:00
#SBATCH --output=dictra-%A_%a.log
set -euo pipefail

RECORDINGS=${RECORDINGS:-$PWD/recordings}
OUT=${OUT:-$PWD}
DICTRA=${DICTRA:-dictra}

# --shard auto takes K and N from SLURM_ARRAY_TASK_ID, _MIN, _STEP and
# _COUNT; the file name uses the same K.
K=$(((SLURM_ARRAY_TASK_ID - SLURM_ARRAY_TASK_MIN) / SLURM_ARRAY_TASK_STEP))
exec "$DICTRA" transcribe --shard auto --jobs "${SLURM_CPUS_PER_TASK:-4}" --resume \
    -o "$OUT/rows-$K.jsonl" "$RECORDINGS"
