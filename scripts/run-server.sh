#!/usr/bin/env bash
# Sets up, builds and starts kx-rdpd on its embedded defaults (loopback, simulated platform).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec ./build/kx-rdpd "$@"
