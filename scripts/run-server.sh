#!/usr/bin/env bash
# Sets up, builds and starts kx-rdpd on its embedded defaults (loopback 127.0.0.1:3390, simulated
# platform).
#
# Without a credential option (--username, --password, --keychain, --skip-auth, --token-only) it
# serves the token credential out of the box: it creates a random token file (mode 0600) in the
# certificate folder when none exists, starts the server with --token-only and prints the exact
# xfreerdp line to connect with, token included, on standard output only (the server never logs
# the token). With a credential option the arguments are passed on unchanged, e.g.
# --username "$USER" for the PAM check of the account's password.
#
# KX_RDPD=/path/to/kx-rdpd runs that binary instead of setting up and building ./build.
# The set-up builds only the server (scripts/test.sh builds everything); its progress lines and
# the build's output go to standard error, so standard output carries the line to connect with.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${KX_RDPD:-}" ]; then
  server="$KX_RDPD"
else
  KX_BUILD_NOTE="about 3 minutes the first time" scripts/setup.sh kx-rdpd >&2
  server=./build/kx-rdpd
  echo "setup: starting kx-rdpd…" >&2
fi
export QUORIX_PLATFORM="${QUORIX_PLATFORM:-sim}"
user="${USER:-$(id -un)}"

# What the arguments say about the account, the address and the certificate folder.
credential_option=no
bind="127.0.0.1:3390"
cert_dir="${HOME:-}/Library/Application Support/quorix"
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  a="${args[i]}"
  next="${args[i + 1]:-}"
  case "$a" in
    --username | --password) credential_option=yes; [ "$a" = --username ] && user="$next" ;;
    --username=*) credential_option=yes; user="${a#--username=}" ;;
    --password=* | --keychain | --skip-auth | --token-only) credential_option=yes ;;
    --bind) bind="$next" ;;
    --bind=*) bind="${a#--bind=}" ;;
    --cert-dir) cert_dir="$next" ;;
    --cert-dir=*) cert_dir="${a#--cert-dir=}" ;;
  esac
done
port="${bind##*:}"
host="${bind%:*}"
case "$host" in
  "" | 0.0.0.0 | "[::]") host=127.0.0.1 ;;
esac

if [ "$credential_option" = yes ]; then
  cat <<EOF
kx-rdpd: starting on $bind (platform: $QUORIX_PLATFORM).
Connect from this machine with, for example:
    xfreerdp /v:$host:$port /u:$user /p:PASSWORD /cert:ignore
The server logs its own "quorix listening" line with the port and account once it is ready.
EOF
  exec "$server" "$@"
fi

if [ -z "${HOME:-}" ] && [ "$cert_dir" = "/Library/Application Support/quorix" ]; then
  echo "run-server: HOME is not set; pass --cert-dir DIR or a credential option" >&2
  exit 1
fi
token_file="$cert_dir/velmora-token"
if [ ! -e "$token_file" ]; then
  (
    umask 077
    mkdir -p "$cert_dir"
    # 48 hexadecimal characters from the kernel's random source.
    token="$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')"
    tmp="$(mktemp "$cert_dir/.velmora-token.XXXXXX")"
    printf '%s\n' "$token" >"$tmp"
    chmod 600 "$tmp"
    mv -n "$tmp" "$token_file"
    rm -f "$tmp"
  )
fi
if [ ! -f "$token_file" ] || [ -L "$token_file" ]; then
  echo "run-server: $token_file is not a regular file; remove it or pass a credential option" >&2
  exit 1
fi
if [ -n "$(find "$token_file" -perm /077 2>/dev/null)" ]; then
  echo "run-server: $token_file is readable or writable by others; the server will refuse it (chmod 600 it)" >&2
fi
token="$(tr -d ' \t\r\n' <"$token_file")"
cat <<EOF
kx-rdpd: starting on $bind (platform: $QUORIX_PLATFORM), token only.
Connect from this machine with:
    xfreerdp /v:$host:$port /u:$user /p:$token /cert:ignore
The token is in $token_file; pass --username "\$USER" to use the account's password (PAM) instead.
EOF
exec "$server" --token-only "$@"
