#!/usr/bin/env python3
"""Runs a command and appends one line to OUT_FILE:

    wall user sys maxrss_kib self_user self_sys

wall is seconds from start to exit; user and sys are the CPU seconds of the command and every
process it waited for (as /usr/bin/time reports them); maxrss_kib is the peak resident memory
of the largest single one of those processes; self_user and self_sys are the CPU seconds of the
command's own process alone (all its threads, none of its children). The last two come from
/proc/PID/stat, read while the finished command is still a zombie, before it is reaped: the
kernel keeps a process's own times (utime, stime) apart from those of its children there.

usage: proctime.py OUT_FILE COMMAND [ARG ...]
The command's exit status is this script's.
"""
import os
import sys
import time


def own_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", "rb") as f:
        stat = f.read()
    # The command name is in parentheses and may hold blanks; the fields follow the last ')'.
    fields = stat[stat.rindex(b")") + 2:].split()
    tick = os.sysconf("SC_CLK_TCK")
    # Fields 14 and 15 of the file (utime, stime) are the 12th and 13th after the name.
    return int(fields[11]) / tick, int(fields[12]) / tick


def main():
    if len(sys.argv) < 3:
        sys.stderr.write("usage: proctime.py OUT_FILE COMMAND [ARG ...]\n")
        return 2
    out, argv = sys.argv[1], sys.argv[2:]
    start = time.monotonic()
    pid = os.posix_spawnp(argv[0], argv, os.environ)
    # Wait for the exit but leave the zombie in place, so that its own times can still be read.
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    wall = time.monotonic() - start
    self_user, self_sys = own_cpu_seconds(pid)
    _, status, usage = os.wait4(pid, 0)
    with open(out, "a") as f:
        f.write(f"{wall:.3f} {usage.ru_utime:.3f} {usage.ru_stime:.3f} {usage.ru_maxrss} "
                f"{self_user:.2f} {self_sys:.2f}\n")
    code = os.waitstatus_to_exitcode(status)
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    sys.exit(main())
