#!/usr/bin/env bash
# Checks the README's run command on this tree as a new user meets it on a fresh clone: no build
# folder, no terminal, standard input at its end. scripts/run-server.sh must configure the tree,
# build the server and nothing else (no test, no benchmark, not the client), print the xfreerdp
# line and start the server, and xfreerdp under Xvfb must sign in with exactly that line.
#
# scripts/test.sh runs it first on a fresh clone (with the configure options of its own product
# build, passed in KX_CMAKE_ARGS), so the product build then goes on from the server the script
# built instead of compiling it twice. The tests/startup run-script test checks the same on a copy
# of the tree, for a tree that already has a build folder.
set -uo pipefail
cd "$(dirname "$0")/.."
fail() { echo "check-run-command: FAILED: $*"; exit 1; }
[ -e build ] && fail "the tree already has a build folder"
command -v Xvfb >/dev/null && command -v xfreerdp >/dev/null || fail "Xvfb or xfreerdp not installed"

work=$(mktemp -d /tmp/kx-run-command-XXXXXX)
server_pid=""
xvfb_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill -TERM -- "-$server_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/client-home"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# The script in a session of its own (no controlling terminal), stopped as one process group.
HOME="$work/home" USER=kxuser QUORIX_PLATFORM=sim \
  setsid bash scripts/run-server.sh --bind "127.0.0.1:$port" </dev/null >"$work/out" 2>"$work/err" &
server_pid=$!

line=""
deadline=$((SECONDS + 14 * 60))
while [ -z "$line" ] && ((SECONDS < deadline)); do
  line=$(grep -o 'xfreerdp /v:.*' "$work/out" 2>/dev/null | head -1)
  [ -n "$line" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.2
done
log=$(cat "$work/err")
if [ -z "$line" ]; then
  echo "$log" | tail -60
  fail "no xfreerdp line on standard output"
fi
echo "check-run-command: printed: ${line%%/p:*}/p:…"

problems=()
for stage in "setup: packages" "setup: configuring build" "setup: building kx-rdpd (about" \
             "setup: built kx-rdpd" "setup: starting kx-rdpd"; do
  grep -qF "$stage" <<<"$log" || problems+=("no progress line \"$stage\"")
done
linked=$(grep -oE 'Linking CXX executable \S+' <<<"$log" | awk '{print $4}' | tr '\n' ' ')
[ "$linked" = "kx-rdpd " ] || problems+=("programs linked: \"$linked\", not kx-rdpd alone")
grep -q "_test" <<<"$log" && problems+=("a test target was built")
grep -q "gtest" <<<"$log" && problems+=("GoogleTest was built")
[ -e build/kx-rdp ] && problems+=("the client was built")
[ -d build/tests ] || problems+=("the tests are not configured")
[ -n "$(find build/tests -type f -perm -u+x 2>/dev/null | head -1)" ] && problems+=("a test program exists")
grep -q "/v:127.0.0.1:$port " <<<"$line" || problems+=("the line does not name 127.0.0.1:$port")
grep -q "/u:kxuser " <<<"$line" || problems+=("the line does not name the account")

# The server the script started listens, and the printed line signs in.
server_log="$work/home/Library/Logs/quorix.log"
for _ in $(seq 600); do
  grep -q "quorix listening" "$server_log" 2>/dev/null && break
  sleep 0.05
done
grep -q "quorix listening" "$server_log" 2>/dev/null || problems+=("the server does not listen")

Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp -noreset >"$work/display" 2>/dev/null &
xvfb_pid=$!
display=""
for _ in $(seq 300); do
  display=$(tr -dc 0-9 <"$work/display")
  [ -n "$display" ] && break
  sleep 0.1
done
if [ -z "$display" ]; then
  problems+=("Xvfb did not start")
else
  # shellcheck disable=SC2086 # the printed line is a command line
  if ! HOME="$work/client-home" DISPLAY=":$display" timeout 60 $line /log-level:OFF +auth-only \
      >/dev/null 2>&1; then
    problems+=("xfreerdp did not sign in with the printed line")
  fi
fi

kill -TERM -- "-$server_pid" 2>/dev/null
wait "$server_pid"
status=$?
server_pid=""
# The script execs the server, which ends on SIGTERM with status 0.
[ "$status" -eq 0 ] || problems+=("the server ended with status $status on SIGTERM")

if ((${#problems[@]})); then
  echo "$log" | tail -40
  for p in "${problems[@]}"; do echo "check-run-command: $p"; done
  fail "${#problems[@]} problem(s)"
fi
echo "check-run-command: ok (built only kx-rdpd, printed line signs in)"
