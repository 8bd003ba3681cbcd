#!/usr/bin/env bash
# gdb's backtraces checked over whole boots (debugger_sweep.py), one gdb
# session per board and processor:
#   debugger_sweep.sh BOARDSIM EVERY FUNCTIONS BOARD:CPU...
# BOARD is a board file or "default" (the built-in board), CPU dxe or pei,
# and an optional :LIMIT of instructions; EVERY and FUNCTIONS as
# debugger_sweep.py takes them. Every wait has a time
# limit: boardsim and gdb run under timeout.
set -u
boardsim=$1
every=$2
functions=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
stub_pid=
trap '[ -n "$stub_pid" ] && kill "$stub_pid" 2>/dev/null; rm -rf "$work"' EXIT
status=0
for target in "$@"; do
  IFS=: read -r board cpu limit <<<"$target"
  if [ "$board" = default ]; then
    args=(--image)
  else
    args=(run "$board" --image)
  fi
  timeout 900 "$boardsim" "${args[@]}" --gdb-cpu "$cpu" --gdb 0 --color never >"$work/stub.out" 2>"$work/stub.err" &
  stub_pid=$!
  port=
  for _ in $(seq 1 200); do
    port=$(sed -n 's/.*waiting for a debugger on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/stub.err")
    [ -n "$port" ] && break
    sleep 0.05
  done
  if [ -z "$port" ]; then
    echo "FAIL ($target): boardsim did not start listening"
    cat "$work/stub.err"
    exit 1
  fi
  SWEEP_PORT=$port SWEEP_EVERY=$every SWEEP_FUNCTIONS=$functions SWEEP_LIMIT=${limit:-0} \
    timeout 900 gdb -nx -batch -x "$here/debugger_sweep.py" >"$work/client" 2>&1
  kill "$stub_pid" 2>/dev/null # a limited sweep leaves the boot unfinished
  wait "$stub_pid"
  stub_pid=
  result=$(grep '^SWEEP ' "$work/client")
  echo "$target: ${result:-no result}"
  if ! grep -q '^SWEEP OK' "$work/client"; then
    status=1
    grep -q '^SWEEP ' "$work/client" || tail -20 "$work/client"
  fi
done
exit $status
