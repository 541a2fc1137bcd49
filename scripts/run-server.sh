#!/usr/bin/env bash
# Sets up, builds and starts kx-rdpd on its embedded defaults (loopback 127.0.0.1:3390, simulated
# platform). Arguments are passed on to kx-rdpd, e.g. --skip-auth --password secret.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export QUORIX_PLATFORM="${QUORIX_PLATFORM:-sim}"
user="${USER:-$(id -un)}"
cat <<EOF
kx-rdpd: starting on 127.0.0.1:3390 (platform: $QUORIX_PLATFORM; change with --bind).
Connect from this machine with, for example:
    xfreerdp /v:127.0.0.1:3390 /u:$user /p:PASSWORD /cert:ignore
The server logs its own "quorix listening" line with the port and account once it is ready.
EOF
exec ./build/kx-rdpd "$@"
