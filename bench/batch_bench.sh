#!/usr/bin/env bash
# The batch benchmark: tunecrate downloading N songs (default 20) against the
# standalone test server with injected latency on every service and a
# bandwidth cap on the audio, compared with
#   (a) the critical path: the time the YouTube service was busy answering
#       tunecrate (results pages, watch pages and audio transfers, all of
#       which take youtube_lock), from the server's timed request log, and
#   (b) plain `yt-dlp -x --audio-format mp3 --embed-metadata --embed-thumbnail`
#       over the same N watch URLs, against the same server, in the same run;
# plus tunecrate's own CPU time per song and its peak memory with 10 songs at
# once (--max-workers 10), measured by bench/measure_process.py.
#
#   bench/batch_bench.sh                  build (if needed), run, print, update bench/RESULTS.md
#   BUILD_DIR=... SONGS=20 DELAY_MS=80 BYTES_PER_SECOND=200000 AUDIO_SECONDS=20 bench/batch_bench.sh
#   KEEP=1 bench/batch_bench.sh           keep the temporary folder (logs, files) for a look
#   YTDLP=/path/to/yt-dlp bench/batch_bench.sh   run that yt-dlp (tunecrate's --yt-dlp, and the plain run)
#   YOUTUBE_JOBS=4 bench/batch_bench.sh   tunecrate with --youtube-jobs 4
#   TUNECRATE_ARGS=--replaygain bench/batch_bench.sh   more tunecrate options (split on blanks)
set -euo pipefail
cd "$(dirname "$0")/.."
bench=batch_bench
source bench/lib.sh

songs=${SONGS:-20}
delay_ms=${DELAY_MS:-80}
bytes_per_second=${BYTES_PER_SECOND:-200000}
audio_seconds=${AUDIO_SECONDS:-20}
workers=10
bench_find_ytdlp
youtube_jobs=${YOUTUBE_JOBS:-1}
read -r -a more_args <<<"${TUNECRATE_ARGS:-}"

for tool in ffmpeg python3; do
  command -v "$tool" >/dev/null || { echo "batch_bench: $tool is not installed" >&2; exit 2; }
done

bench_build
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")

bench_temporary batch

echo "Making the scenario: $songs songs, ${delay_ms} ms per request, audio at $bytes_per_second B/s..." >&2
audio_bytes=$(python3 bench/make_batch_scenario.py "$tmp/scenario" --songs "$songs" --delay-ms "$delay_ms" \
  --bytes-per-second "$bytes_per_second" --audio-seconds "$audio_seconds")

bench_start_server "$tmp/scenario/scenario.json" "$tmp/server-log.jsonl"

# tunecrate first, alone against the server.
cut -d' ' -f1-3 /proc/loadavg >"$tmp/load-before"
mkdir "$tmp/tunecrate"
echo "tunecrate: $songs songs, --max-workers $workers..." >&2
python3 bench/measure_process.py "$tmp/tunecrate.json" --cwd "$tmp/tunecrate" --stderr "$tmp/tunecrate.err" -- \
  "$build/tunecrate" "${service_args[@]}" --max-workers "$workers" --yt-dlp "$ytdlp" --youtube-jobs "$youtube_jobs" \
  ${more_args[@]+"${more_args[@]}"} "@$tmp/scenario/songs.txt"

# Then plain yt-dlp over the same videos, one process for all of them as a
# user would run it.
mkdir "$tmp/yt-dlp"
urls=()
for i in $(seq "$songs"); do urls+=("$youtube_url/watch?v=song-$i"); done
echo "yt-dlp: the same $songs videos..." >&2
python3 bench/measure_process.py "$tmp/yt-dlp.json" --cwd "$tmp/yt-dlp" --stderr "$tmp/yt-dlp.err" -- \
  "$ytdlp" -x --audio-format mp3 --embed-metadata --embed-thumbnail -- "${urls[@]}"

bench_stop_server

python3 bench/batch_report.py --tmp "$tmp" --songs "$songs" --delay-ms "$delay_ms" \
  --bytes-per-second "$bytes_per_second" --audio-bytes "$audio_bytes" --workers "$workers" \
  --build-type "$build_type" --ytdlp "$ytdlp" --youtube-jobs "$youtube_jobs" --results bench/RESULTS.md \
  --tunecrate-args="${TUNECRATE_ARGS:-}"
