#!/usr/bin/env python3
"""Runs a command and measures the process itself, without its children.

    bench/measure_process.py OUT.json [--cwd DIR] [--stderr FILE] -- COMMAND [ARG...]

Writes OUT.json with:
  started, ended      Unix times (seconds) of the start and the exit
  wall_s              ended - started
  exit_status         the exit code (128 + N when killed by signal N)
  self_cpu_s          user + system time of the process's own threads
  self_user_s, self_sys_s
  children_cpu_s      user + system time of the children it waited for
                      (yt-dlp, FFmpeg): for comparison only
  peak_rss_kib        the process's own peak resident set (VmHWM)
  peak_fds            the most file descriptors it had open at one sample

Why not /usr/bin/time or getrusage(RUSAGE_CHILDREN) of this script: the
usage that wait4() reports for a child already includes everything that
child waited for, and its ru_maxrss is the largest of it and its
descendants, so tunecrate would be charged with yt-dlp and FFmpeg.

Instead: the process's own CPU time is read from /proc/PID/stat (utime and
stime, which cover all its threads and none of its children) after it has
exited but before it is reaped (waitid with WNOWAIT keeps it a zombie whose
counters are final). Its peak memory is VmHWM from /proc/PID/status, a
high-water mark, sampled every few milliseconds while it runs: a sample
taken at any time holds the peak so far, so only growth in the last
interval before the exit could be missed.
"""
import argparse
import json
import os
import subprocess
import sys
import time

POLL_S = 0.01


def read_hwm_kib(pid):
    try:
        with open(f"/proc/{pid}/status", encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def count_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def read_times(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
        text = f.read()
    # The command name is in parentheses and may hold blanks: fields after the last ')'.
    fields = text[text.rindex(")") + 2:].split()
    # fields[0] is field 3 (state); utime is field 14.
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    tick = os.sysconf("SC_CLK_TCK")
    return utime / tick, stime / tick, cutime / tick, cstime / tick


def main():
    argv = sys.argv[1:]
    if "--" not in argv:
        print(__doc__, file=sys.stderr)
        return 2
    split = argv.index("--")
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--cwd")
    parser.add_argument("--stderr")
    args = parser.parse_args(argv[:split])
    command = argv[split + 1:]

    err = open(args.stderr, "wb") if args.stderr else None
    started = time.time()
    child = subprocess.Popen(command, cwd=args.cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    peak = 0
    peak_fds = 0
    while True:
        hwm = read_hwm_kib(child.pid)
        if hwm is not None:
            peak = max(peak, hwm)
        fds = count_fds(child.pid)
        if fds is not None:
            peak_fds = max(peak_fds, fds)
        info = os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        if info is not None:
            break
        time.sleep(POLL_S)
    ended = time.time()
    user, system, cuser, csystem = read_times(child.pid)
    _, status = os.waitpid(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if err:
        err.close()

    code = child.returncode if child.returncode >= 0 else 128 - child.returncode
    result = {
        "command": command, "started": started, "ended": ended, "wall_s": ended - started, "exit_status": code,
        "self_user_s": user, "self_sys_s": system, "self_cpu_s": user + system,
        "children_cpu_s": cuser + csystem, "peak_rss_kib": peak, "peak_fds": peak_fds,
    }
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(result, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
