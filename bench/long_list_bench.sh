#!/usr/bin/env bash
# The long-list benchmark: tunecrate with --max-workers 10 over lists of 100
# and 1,000 songs with short audio against the standalone test server,
# measuring its own peak resident set (VmHWM; target < 100 MB) and the most
# file descriptors it held open at once (which must not grow with the
# list), with bench/measure_process.py. It runs for minutes.
#
#   bench/long_list_bench.sh                     100 and 1000 songs
#   LISTS="100 1000" YTDLP=/path/to/yt-dlp bench/long_list_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bench=long_list_bench
source bench/lib.sh

lists=${LISTS:-100 1000}
bench_find_ytdlp

bench_build

bench_temporary long

echo "songs | wall | exit | MP3 files | error reports | peak RSS | peak open descriptors | load before"
for songs in $lists; do
  rm -rf "$tmp/scenario" "$tmp/run"
  # Short audio and no added latency: the list's length is what is measured.
  python3 bench/make_batch_scenario.py "$tmp/scenario" --songs "$songs" --delay-ms 0 \
    --bytes-per-second 0 --audio-seconds 1 >/dev/null
  bench_start_server "$tmp/scenario/scenario.json"
  mkdir "$tmp/run"
  load=$(cut -d' ' -f1 /proc/loadavg)
  python3 bench/measure_process.py "$tmp/run.json" --cwd "$tmp/run" --stderr "$tmp/run.err" -- \
    "$build/tunecrate" "${service_args[@]}" --max-workers 10 --yt-dlp "$ytdlp" "@$tmp/scenario/songs.txt"
  bench_stop_server
  python3 - "$tmp" "$songs" "$load" <<'EOF'
import glob, json, os, sys
tmp, songs, load = sys.argv[1:4]
r = json.load(open(os.path.join(tmp, "run.json")))
mp3 = len(glob.glob(os.path.join(tmp, "run", "*.mp3")))
errors = sum(1 for line in open(os.path.join(tmp, "run.err"), errors="replace") if line.startswith("Error when"))
print(f"{songs} | {r['wall_s']:.1f} s | {r['exit_status']} | {mp3} | {errors} | {r['peak_rss_kib'] / 1024:.1f} MB | "
      f"{r['peak_fds']} | {load}")
EOF
done
