#!/usr/bin/env bash
# The project's whole test run: installs the Debian packages with apt-get
# (tools/ci/install-deps.sh), then runs every stage in tools/ci/stages/ in
# order (build and unit tests first), stopping at the first failure. Run from
# anywhere, as root, on Debian 12.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
export OMBREL_JOBS=${OMBREL_JOBS:-$(nproc)}

bash tools/ci/install-deps.sh

for stage in tools/ci/stages/*.sh; do
  echo "=== stage $(basename "$stage" .sh) ==="
  start=$(date +%s)
  bash "$stage"
  echo "=== stage $(basename "$stage" .sh) passed in $(( $(date +%s) - start )) s ==="
done
echo "all stages passed"
