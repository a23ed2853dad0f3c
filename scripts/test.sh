#!/usr/bin/env bash
# Sets up the machine, builds VelmoraDesk and runs every test.
# Usage: scripts/test.sh [preset]   (default, or asan for ASan+UBSan)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
scripts/setup.sh
scripts/build.sh "$preset"
ctest --preset "$preset"
