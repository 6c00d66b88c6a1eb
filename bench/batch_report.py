#!/usr/bin/env python3
"""Reads what bench/batch_bench.sh gathered, prints the results and the
ratios, and writes them into bench/RESULTS.md (its own section, between the
batch_bench markers; other sections of the file are left alone). The latest
run is shown in full; every run adds one line to the section's history.
"""
import argparse
import datetime
import glob
import json
import os
import platform
import subprocess

BEGIN = "<!-- batch_bench: begin -->"
END = "<!-- batch_bench: end -->"
HISTORY = "<!-- batch_bench: history rows -->"
HISTORY_HEADER = ("| date (UTC) | songs | tunecrate wall | YouTube busy | wall / busy | yt-dlp wall | "
                  "yt-dlp / tunecrate | CPU per song | peak RSS | load before | yt-dlp, idle before 1st download |\n"
                  "|---|---|---|---|---|---|---|---|---|---|---|\n")

# Targets of the design (speed and memory).
MAX_WALL_OVER_BUSY = 1.05
MAX_CPU_PER_SONG_MS = 50
MAX_PEAK_RSS_MB = 100


def load_log(path):
    requests, summary = [], {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            entry = json.loads(line)
            if "summary" in entry:
                summary = entry["summary"]
            else:
                requests.append(entry)
    return requests, summary


def union_length(intervals):
    total, end = 0.0, None
    start = None
    for a, b in sorted(intervals):
        if end is None or a > end:
            if end is not None:
                total += end - start
            start, end = a, b
        else:
            end = max(end, b)
    if end is not None:
        total += end - start
    return total


def max_overlap(intervals):
    events = sorted([(a, 1) for a, _ in intervals] + [(b, -1) for _, b in intervals], key=lambda e: (e[0], e[1]))
    best = now = 0
    for _, step in events:
        now += step
        best = max(best, now)
    return best


def kind_of(path):
    if path == "/results":
        return "results"
    if path == "/watch":
        return "watch"
    return "audio" if path.startswith("/audio/") else "other"


# Why the YouTube service sat idle between two requests, by their kinds.
GAP_MEANINGS = {
    ("audio", "watch"): "yt-dlp taking the next URL (hand-back to its first request)",
    ("watch", "audio"): "yt-dlp reading the watch page",
    ("results", "watch"): "no download ready after a results page",
    ("audio", "results"): "after an audio transfer, before a results page",
    ("results", "results"): "between two results pages",
}


def first_line(command):
    try:
        out = subprocess.run(command, capture_output=True, text=True, check=False).stdout
        return out.splitlines()[0].strip() if out else "?"
    except OSError:
        return "?"


def machine():
    model = "?"
    with open("/proc/cpuinfo", encoding="utf-8") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    mem_kib = 0
    with open("/proc/meminfo", encoding="utf-8") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem_kib = int(line.split()[1])
    return {"nproc": os.cpu_count(), "cpu": model, "memory_gib": mem_kib / 1024 / 1024,
            "kernel": platform.release()}


def count(folder, pattern):
    return len(glob.glob(os.path.join(folder, pattern)))


def main():
    p = argparse.ArgumentParser()
    for name in ("--tmp", "--results", "--build-type"):
        p.add_argument(name, required=True)
    p.add_argument("--ytdlp", default="yt-dlp")
    p.add_argument("--youtube-jobs", type=int, default=1)
    p.add_argument("--tunecrate-args", default="")
    for name in ("--songs", "--delay-ms", "--bytes-per-second", "--audio-bytes", "--workers"):
        p.add_argument(name, type=int, required=True)
    a = p.parse_args()

    requests, summary = load_log(os.path.join(a.tmp, "server-log.jsonl"))
    with open(os.path.join(a.tmp, "tunecrate.json"), encoding="utf-8") as f:
        tc = json.load(f)
    with open(os.path.join(a.tmp, "yt-dlp.json"), encoding="utf-8") as f:
        yd = json.load(f)
    with open(os.path.join(a.tmp, "load-before"), encoding="utf-8") as f:
        load_before = f.read().strip()

    def during(run):
        return [r for r in requests if run["started"] <= r["arrived"] <= run["ended"]]

    tc_requests = during(tc)
    unfinished = [r for r in tc_requests if r.get("finished") is None]
    youtube = [(r["arrived"], r["finished"] or tc["ended"], r["path"]) for r in tc_requests if r["service"] == "youtube"]
    busy = union_length([(s, e) for s, e, _ in youtube])
    busy_sum = sum(e - s for s, e, _ in youtube)
    phases = {}
    for s, e, path in youtube:
        kind = {"results": "results pages", "watch": "watch pages", "audio": "audio transfers"}.get(
            kind_of(path), "other")
        n, t = phases.get(kind, (0, 0.0))
        phases[kind] = (n + 1, t + e - s)
    # What the lock's idle time goes to, by the kinds of the requests either side of each gap.
    gaps = {}
    ordered = sorted(youtube)
    for (_, end, before), (start, _, after) in zip(ordered, ordered[1:]):
        if start > end:
            key = (kind_of(before), kind_of(after))
            n, t = gaps.get(key, (0, 0.0))
            gaps[key] = (n + 1, t + start - end)
    before_first = min(s for s, _, _ in youtube) - tc["started"] if youtube else 0
    after_last = tc["ended"] - max(e for _, e, _ in youtube) if youtube else 0
    idle_between = tc["wall_s"] - busy - before_first - after_last
    # YouTube idle before the first download: the time before the first
    # audio transfer that no YouTube exchange filled.
    audio_starts = [s for s, _, path in youtube if kind_of(path) == "audio"]
    first_audio = min(audio_starts) if audio_starts else tc["ended"]
    idle_before_download = (first_audio - tc["started"]) - union_length(
        [(s, min(e, first_audio)) for s, e, _ in youtube if s < first_audio])

    per_service = {}
    for r in tc_requests:
        key = r["service"]
        if key == "media":
            key = "media (Deezer pages)" if r["path"].startswith("/deezer/") else "media (covers)"
        per_service[key] = per_service.get(key, 0) + 1

    tc_dir, yd_dir = os.path.join(a.tmp, "tunecrate"), os.path.join(a.tmp, "yt-dlp")
    tc_mp3, tc_lrc, yd_mp3 = count(tc_dir, "*.mp3"), count(tc_dir, "*.lrc"), count(yd_dir, "*.mp3")
    with open(os.path.join(a.tmp, "tunecrate.err"), encoding="utf-8", errors="replace") as f:
        tc_errors = sum(1 for line in f if line.startswith("Error when"))

    wall_over_busy = tc["wall_s"] / busy if busy else float("inf")
    speedup = yd["wall_s"] / tc["wall_s"]
    cpu_ms = tc["self_cpu_s"] * 1000 / a.songs
    rss_mb = tc["peak_rss_kib"] / 1024
    m = machine()
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")
    git = first_line(["git", "-C", os.path.dirname(os.path.abspath(a.results)), "describe", "--always", "--dirty"])

    def verdict(ok):
        return "meets the target" if ok else "MISSES the target"

    ytdlp_version = first_line([a.ytdlp, "--version"])
    lines = [
        f"Batch benchmark, {now} UTC: {a.songs} songs, {a.delay_ms} ms before every answer of every service, "
        f"audio of {a.audio_bytes / 1000:.0f} kB at {a.bytes_per_second / 1000:.0f} kB/s, --max-workers {a.workers}, "
        f"--youtube-jobs {a.youtube_jobs}{' ' + a.tunecrate_args if a.tunecrate_args else ''}, "
        f"yt-dlp {ytdlp_version}.",
        "",
        f"tunecrate wall time                  {tc['wall_s']:8.2f} s   (exit status {tc['exit_status']}, "
        f"{tc_mp3} MP3 + {tc_lrc} LRC files, {tc_errors} error reports)",
        f"YouTube busy (critical path)         {busy:8.2f} s   (sum of the exchanges {busy_sum:.2f} s, "
        f"at most {max_overlap([(s, e) for s, e, _ in youtube])} at once)",
    ]
    for kind in ("results pages", "watch pages", "audio transfers", "other"):
        if kind in phases:
            n, t = phases[kind]
            lines.append(f"  {kind:<34} {t:8.2f} s   ({n} requests)")
    lines.append(f"not busy: before the first request  {before_first:8.2f} s")
    lines.append(f"YouTube idle before the 1st download{idle_before_download:8.2f} s   target <= 0.5 s: "
                 f"{verdict(idle_before_download <= 0.5)}")
    lines.append(f"          between requests           {idle_between:8.2f} s")
    for key, (n, t) in sorted(gaps.items(), key=lambda item: -item[1][1]):
        meaning = GAP_MEANINGS.get(key, f"{key[0]} -> {key[1]}")
        lines.append(f"            {meaning:<60} {t:6.2f} s ({n})")
    lines += [
        f"          after the last answer      {after_last:8.2f} s   (the last conversion and tag)",
        f"plain yt-dlp wall time               {yd['wall_s']:8.2f} s   (exit status {yd['exit_status']}, {yd_mp3} MP3 files)",
        "",
        f"(a) wall / critical path             {wall_over_busy:8.3f}     target <= {MAX_WALL_OVER_BUSY}: "
        f"{verdict(wall_over_busy <= MAX_WALL_OVER_BUSY)}",
        f"(b) yt-dlp wall / tunecrate wall     {speedup:8.2f}x",
        f"tunecrate's own CPU per song         {cpu_ms:8.1f} ms  (user {tc['self_user_s']:.2f} s + system "
        f"{tc['self_sys_s']:.2f} s for {a.songs}; its children used {tc['children_cpu_s']:.1f} s) "
        f"target < {MAX_CPU_PER_SONG_MS} ms: {verdict(cpu_ms < MAX_CPU_PER_SONG_MS)}",
        f"tunecrate's peak memory, 10 at once  {rss_mb:8.1f} MB  (VmHWM) target < {MAX_PEAK_RSS_MB} MB: "
        f"{verdict(rss_mb < MAX_PEAK_RSS_MB)}",
        "",
        "requests to the server during the tunecrate run: " +
        ", ".join(f"{k} {v}" for k, v in sorted(per_service.items())),
    ]
    if unfinished:
        lines.append(f"WARNING: {len(unfinished)} requests of the tunecrate run never finished")
    if tc_mp3 != a.songs or yd_mp3 != a.songs or tc["exit_status"] != 0:
        lines.append("WARNING: not every song was downloaded: the timings above do not compare like with like")
    report = "\n".join(lines)
    print(report)

    machine_text = (f"{m['nproc']} CPUs ({m['cpu']}), {m['memory_gib']:.1f} GiB memory, Linux {m['kernel']}; "
                    f"load average before the run: {load_before}")
    ffmpeg_version = " ".join(first_line(["ffmpeg", "-version"]).split()[:3])  # "ffmpeg version X"
    tools_text = (f"tunecrate {git} ({a.build_type} build), yt-dlp {ytdlp_version}, "
                  f"{ffmpeg_version}")
    row = (f"| {now} | {a.songs} | {tc['wall_s']:.2f} s | {busy:.2f} s | {wall_over_busy:.3f} | {yd['wall_s']:.2f} s | "
           f"{speedup:.2f}x | {cpu_ms:.1f} ms | {rss_mb:.1f} MB | {load_before.split()[0]} | "
           f"{ytdlp_version}, {idle_before_download:.2f} s"
           f"{', ' + a.tunecrate_args if a.tunecrate_args else ''} |")

    old = open(a.results, encoding="utf-8").read() if os.path.exists(a.results) else ""
    rows = []
    if BEGIN in old and END in old:
        section = old[old.index(BEGIN):old.index(END)]
        if HISTORY in section:
            rows = [l for l in section[section.index(HISTORY):].splitlines() if l.startswith("| 2")]
    rows.append(row)
    section = f"""{BEGIN}
## Batch: `bench/batch_bench.sh`

What it measures: tunecrate downloading the songs of a generated scenario
(`bench/make_batch_scenario.py`: every song answered by all five services,
a results page with the song's video and a decoy, a watch page, and one
WebM/Opus file made with ffmpeg at run time) from the standalone test server,
then plain `yt-dlp -x --audio-format mp3 --embed-metadata --embed-thumbnail`
over the same watch URLs, against the same server in the same run.

- Critical path: the time the server's YouTube service was busy with
  tunecrate's requests (results pages, watch pages, audio transfers, all of
  which tunecrate makes under `youtube_lock`), as the union of the intervals
  from each request's arrival to the last byte of its answer in the server's
  timed log. The target is a wall time within 5% of it.
- CPU and memory: `bench/measure_process.py` reads the tunecrate process's
  own user and system time (all its threads, none of its children) from
  /proc/PID/stat after it exits and before it is reaped, and samples its
  VmHWM (its own peak resident set) while it runs. `/usr/bin/time` would not
  do: the usage reported for a reaped process includes the children it
  waited for (yt-dlp, FFmpeg), and so does its maximum resident set.
- The machine is shared: other work running at the same time (see the load
  average) lengthens every wall time, tunecrate's and yt-dlp's alike.

### Latest run

Machine: {machine_text}.
Tools: {tools_text}.

```
{report}
```

### History

{HISTORY}
{HISTORY_HEADER}{chr(10).join(rows)}
{END}
"""
    if BEGIN in old and END in old:
        new = old[:old.index(BEGIN)] + section.rstrip("\n") + old[old.index(END) + len(END):]
    else:
        head = old if old else "# Benchmark results\n\nEach benchmark in bench/ keeps its latest results here.\n"
        new = head.rstrip("\n") + "\n\n" + section
    if not new.endswith("\n"):
        new += "\n"
    with open(a.results, "w", encoding="utf-8") as f:
        f.write(new)
    print(f"\nwritten to {a.results}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
