#!/usr/bin/env bash
# Stops the local test stores that up.sh started in RUNDIR, by the PIDs it recorded: the RADOS
# TLS front (nginx) and the Gateway first, then the OSD, then the monitor (each waited for before the next, so none is
# left talking to a stopped monitor), then Azurite. A PID is only signalled while its command
# line or working directory still names RUNDIR, so a recycled PID is never touched. A process that ignores SIGTERM
# for 20 s is killed. Works on a half-started RUNDIR and is safe to run again.
#
# usage: down.sh RUNDIR
set -uo pipefail

if [[ $# -ne 1 || -z $1 ]]; then
  echo "usage: $0 RUNDIR" >&2
  exit 2
fi
[[ -d $1 ]] || exit 0
run=$(cd "$1" && pwd)

# True while PID runs a command whose arguments or working directory name the run directory
# (a zombie has neither).
ours() {
  local cmd cwd
  cmd=$(tr "\\0" " " 2>/dev/null <"/proc/$1/cmdline") || return 1
  cwd=$(readlink "/proc/$1/cwd" 2>/dev/null) || cwd=""
  [[ $cmd == *"$run"* || $cwd == "$run"/* ]]
}

stop() {
  local name=$1 file=$run/pids/$1.pid pid
  [[ -f $file ]] || return 0
  pid=$(cat "$file")
  if [[ $pid =~ ^[0-9]+$ ]] && ours "$pid"; then
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 200); do
      ours "$pid" || break
      sleep 0.1
    done
    if ours "$pid"; then
      echo "down.sh: $name ($pid) ignored SIGTERM for 20 s, killing it" >&2
      kill -KILL "$pid" 2>/dev/null
      for _ in $(seq 50); do
        ours "$pid" || break
        sleep 0.1
      done
    fi
    if ours "$pid"; then
      echo "down.sh: $name ($pid) is still running" >&2
      return 1
    fi
  fi
  rm -f "$file"
}

status=0
for name in nginx radosgw ceph-osd ceph-mon azurite; do
  stop "$name" || status=1
done
if [[ $status -eq 0 ]]; then
  rmdir "$run/pids" 2>/dev/null || true
  # The in-memory stores keep nothing worth keeping; drop the monitor's database.
  rm -rf "$run/ceph/mon" "$run/env" "$run/tls"
fi
exit $status
