#!/usr/bin/env bash
# Sets up the machine, builds VelmoraDesk and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default
exec build/default/apps/velmoradesk/runner/velmoradesk "$@"
