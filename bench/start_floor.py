#!/usr/bin/env python3
"""Times COUNT starts of a program that does no work, THREADS at a time, and prints

    wall user sys

(seconds: the whole batch's wall time and the CPU of the started processes). The bulk bench
runs it with the stand-in helper and no arguments (a usage error, exit 22), as many times as a
bulk download runs helpers, to show what the starts alone cost on this machine: the lower bound
of any bulk download that runs a helper process per entry step.

usage: start_floor.py THREADS COUNT PROGRAM [ARG ...]
"""
import os
import sys
import threading
import time


def main():
    if len(sys.argv) < 4:
        sys.stderr.write("usage: start_floor.py THREADS COUNT PROGRAM [ARG ...]\n")
        return 2
    threads, count, argv = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    left = [count]
    lock = threading.Lock()
    devnull = os.open(os.devnull, os.O_RDWR)
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]

    def starter():
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
            os.waitpid(pid, 0)

    before = os.times()
    start = time.monotonic()
    workers = [threading.Thread(target=starter) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    wall = time.monotonic() - start
    after = os.times()
    os.close(devnull)
    print(f"{wall:.3f} {after.children_user - before.children_user:.2f} "
          f"{after.children_system - before.children_system:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
