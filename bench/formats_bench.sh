#!/usr/bin/env bash
# The formats benchmark: the same songs saved as MP3 (re-encoded), M4A and
# Opus (YouTube's stream kept as it is), from the standalone test server
# without latency or bandwidth cap, so that the conversion's cost shows:
# CPU per song (tunecrate's own time and that of its children, yt-dlp and
# FFmpeg, as bench/measure_process.py reads them) and the size of the audio
# files. The videos carry pink noise (no encoder makes it small) at
# AUDIO_BITRATE; the mp3 and opus runs are served an Opus stream in WebM, the
# m4a run the same noise as an AAC stream in M4A (a real YouTube video
# offers both; a page of the test server offers one).
#
#   bench/formats_bench.sh                build (if needed), run, print, update bench/RESULTS.md
#   SONGS=10 AUDIO_SECONDS=180 AUDIO_BITRATE=128k bench/formats_bench.sh
#   KEEP=1 bench/formats_bench.sh         keep the temporary folder (files, logs)
#   YTDLP=/path/to/yt-dlp bench/formats_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bench=formats_bench
source bench/lib.sh

songs=${SONGS:-10}
audio_seconds=${AUDIO_SECONDS:-180}
bitrate=${AUDIO_BITRATE:-128k}
bench_find_ytdlp
bench_build
bench_temporary formats

for stream in webm m4a; do
  echo "Making the scenario: $songs songs, $audio_seconds s of $stream audio at $bitrate..." >&2
  python3 bench/make_batch_scenario.py "$tmp/scenario-$stream" --songs "$songs" --delay-ms 0 --bytes-per-second 1000000000 \
    --audio-seconds "$audio_seconds" --stream "$stream" --audio-bitrate "$bitrate" --noise >"$tmp/$stream.bytes"
done
cut -d' ' -f1-3 /proc/loadavg >"$tmp/load-before"

run_format() {
  local format=$1 stream=$2
  bench_start_server "$tmp/scenario-$stream/scenario.json"
  mkdir "$tmp/out-$format"
  echo "tunecrate --format $format: $songs songs..." >&2
  python3 bench/measure_process.py "$tmp/$format.json" --cwd "$tmp/out-$format" --stderr "$tmp/$format.err" -- \
    "$build/tunecrate" "${service_args[@]}" --max-workers 2 --yt-dlp "$ytdlp" --format "$format" \
    "@$tmp/scenario-$stream/songs.txt"
  bench_stop_server
}
run_format mp3 webm
run_format m4a m4a
run_format opus webm

python3 - "$tmp" "$songs" "$audio_seconds" "$bitrate" "$ytdlp" "$(cat "$tmp/load-before")" \
  "$(git describe --always --dirty 2>/dev/null || echo unknown)" <<'PY'
import glob, json, os, sys
sys.path.insert(0, "bench")
from results_section import put_section, run_facts
tmp, songs, seconds, bitrate, ytdlp, load, commit = sys.argv[1:8]
songs = int(songs)
now, version, ffmpeg = run_facts(ytdlp)
lines = [f"Formats benchmark, {now}: {songs} songs of {seconds} s (pink noise served at {bitrate}), "
         f"--max-workers 2, yt-dlp {version}.", "",
         f"{'format':8} {'CPU per song':>13} {'of which children':>18} {'wall':>8} {'file size (mean)':>17}  files"]
for fmt, served in (("mp3", "webm"), ("m4a", "m4a"), ("opus", "webm")):
    with open(os.path.join(tmp, f"{fmt}.json")) as f:
        run = json.load(f)
    files = sorted(glob.glob(os.path.join(tmp, f"out-{fmt}", f"*.{fmt}")))
    size = sum(os.path.getsize(p) for p in files) / max(len(files), 1)
    cpu = (run["self_cpu_s"] + run["children_cpu_s"]) / songs
    lines.append(f"{fmt:8} {cpu:11.3f} s {run['children_cpu_s'] / songs:16.3f} s {run['wall_s']:6.1f} s "
                 f"{size / 1e6:14.2f} MB  {len(files)} (exit status {run['exit_status']}, served {served})")
text = "\n".join(lines)
print(text)
section = f"""## Formats: `bench/formats_bench.sh`

What it measures: the same songs saved with `--format mp3` (YouTube's stream
re-encoded by FFmpeg), `--format m4a` and `--format opus` (the stream kept as
it is), from the test server without latency or bandwidth cap: CPU per song
(tunecrate's own time plus its children's, yt-dlp and FFmpeg, read by
`bench/measure_process.py`) and the mean size of the audio files. The videos
carry pink noise, which no encoder makes small; the m4a run is served the
noise as AAC in M4A, the others as Opus in WebM, at the same bit rate (a real
YouTube video offers both streams, a test-server page one). An M4A or Opus
file is the served stream as it is (its size is the stream's); an MP3 is made
at --audio-quality (128 kbit/s) whatever the stream.

### Latest run

Machine: {os.cpu_count()} CPUs; load average before the run: {load}.
Tools: tunecrate {commit}, {ffmpeg}.

```
{text}
```
"""
put_section("formats_bench", section)
PY
