#!/usr/bin/env bash
# The YouTube lanes benchmark: tunecrate downloading the same songs with
# --youtube-jobs 1 and with --youtube-jobs 4 (and --max-workers 10), one
# after the other against the same standalone test server, whose audio
# transfers are capped per connection. Prints both wall times, their ratio
# (target: 4 lanes <= 0.35 x one lane) and whether the two runs made the
# same files with the same tags (read back with tests/read_tags.py).
#
#   bench/lanes_bench.sh                          10 songs, audio capped at 256 kB/s
#   YTDLP=/path/to/yt-dlp bench/lanes_bench.sh    with that yt-dlp
#   SONGS=10 BYTES_PER_SECOND=256000 AUDIO_SECONDS=120 JOBS=4 bench/lanes_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bench=lanes_bench
source bench/lib.sh

songs=${SONGS:-10}
delay_ms=${DELAY_MS:-80}
bytes_per_second=${BYTES_PER_SECOND:-256000}
audio_seconds=${AUDIO_SECONDS:-120}
jobs=${JOBS:-4}
bench_find_ytdlp

bench_build

bench_temporary lanes

audio_bytes=$(python3 bench/make_batch_scenario.py "$tmp/scenario" --songs "$songs" --delay-ms "$delay_ms" \
  --bytes-per-second "$bytes_per_second" --audio-seconds "$audio_seconds")
bench_start_server "$tmp/scenario/scenario.json" "$tmp/server-log.jsonl"

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for n in 1 "$jobs"; do
  mkdir "$tmp/jobs-$n"
  echo "tunecrate: $songs songs, --youtube-jobs $n..." >&2
  python3 bench/measure_process.py "$tmp/jobs-$n.json" --cwd "$tmp/jobs-$n" --stderr "$tmp/jobs-$n.err" -- \
    "$build/tunecrate" "${service_args[@]}" --max-workers 10 --youtube-jobs "$n" --yt-dlp "$ytdlp" \
    "@$tmp/scenario/songs.txt"
done

python3 - "$tmp" "$jobs" "$songs" "$audio_bytes" "$bytes_per_second" "$ytdlp" "$load_before" <<'EOF'
import glob, json, os, subprocess, sys
tmp, jobs, songs, audio_bytes, rate, ytdlp, load = sys.argv[1:8]

def run(n):
    with open(os.path.join(tmp, f"jobs-{n}.json")) as f:
        return json.load(f)

def tags(n):
    out = {}
    for mp3 in sorted(glob.glob(os.path.join(tmp, f"jobs-{n}", "*"))):
        name = os.path.basename(mp3)
        if mp3.endswith(".mp3"):
            text = subprocess.run(["/usr/bin/python3", "tests/read_tags.py", mp3], capture_output=True, text=True).stdout
            out[name] = json.loads(text) if text else None
        else:
            out[name] = open(mp3, "rb").read()
    return out

one, many = run(1), run(jobs)
same = tags(1) == tags(jobs)
ratio = many["wall_s"] / one["wall_s"]
version = subprocess.run([ytdlp, "--version"], capture_output=True, text=True).stdout.strip()
print(f"{songs} songs, audio of {int(audio_bytes) / 1000:.0f} kB each capped at {int(rate) / 1000:.0f} kB/s per "
      f"connection, yt-dlp {version}, load before {load}")
print(f"--youtube-jobs 1       {one['wall_s']:7.2f} s  (exit status {one['exit_status']})")
print(f"--youtube-jobs {jobs:<7} {many['wall_s']:7.2f} s  (exit status {many['exit_status']})")
print(f"ratio                  {ratio:7.3f}   target <= 0.35: {'meets' if ratio <= 0.35 else 'MISSES'} the target")
print(f"same files and tags    {'yes' if same else 'NO'}")
EOF
