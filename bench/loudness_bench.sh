#!/usr/bin/env bash
# The loudness benchmark: what --replaygain costs. The same songs saved
# without and with --replaygain, as MP3 (re-encoded) and as Opus (the stream
# kept), from the standalone test server without latency or bandwidth cap:
# CPU per song (tunecrate's own time and that of its children, yt-dlp and
# FFmpeg, among them the FFmpeg that measures, as bench/measure_process.py
# reads them) and the difference --replaygain makes. The videos carry pink
# noise at AUDIO_BITRATE, as in bench/formats_bench.sh.
#
#   bench/loudness_bench.sh               build (if needed), run, print, update bench/RESULTS.md
#   SONGS=10 AUDIO_SECONDS=180 AUDIO_BITRATE=128k bench/loudness_bench.sh
#   KEEP=1 bench/loudness_bench.sh        keep the temporary folder (files, logs)
#   YTDLP=/path/to/yt-dlp bench/loudness_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bench=loudness_bench
source bench/lib.sh

songs=${SONGS:-10}
audio_seconds=${AUDIO_SECONDS:-180}
bitrate=${AUDIO_BITRATE:-128k}
bench_find_ytdlp
bench_build
bench_temporary loudness

echo "Making the scenario: $songs songs, $audio_seconds s of webm audio at $bitrate..." >&2
python3 bench/make_batch_scenario.py "$tmp/scenario" --songs "$songs" --delay-ms 0 --bytes-per-second 1000000000 \
  --audio-seconds "$audio_seconds" --stream webm --audio-bitrate "$bitrate" --noise >"$tmp/webm.bytes"
cut -d' ' -f1-3 /proc/loadavg >"$tmp/load-before"

run() {
  local name=$1
  shift
  bench_start_server "$tmp/scenario/scenario.json"
  mkdir "$tmp/out-$name"
  echo "tunecrate $*: $songs songs..." >&2
  python3 bench/measure_process.py "$tmp/$name.json" --cwd "$tmp/out-$name" --stderr "$tmp/$name.err" -- \
    "$build/tunecrate" "${service_args[@]}" --max-workers 2 --yt-dlp "$ytdlp" "$@" "@$tmp/scenario/songs.txt"
  bench_stop_server
}
for format in mp3 opus; do
  run "$format" --format "$format"
  run "$format-replaygain" --format "$format" --replaygain
done

python3 - "$tmp" "$songs" "$audio_seconds" "$bitrate" "$ytdlp" "$(cat "$tmp/load-before")" \
  "$(git describe --always --dirty 2>/dev/null || echo unknown)" <<'PY'
import glob, json, os, sys
sys.path.insert(0, "bench")
from results_section import put_section, run_facts
tmp, songs, seconds, bitrate, ytdlp, load, commit = sys.argv[1:8]
songs = int(songs)
now, version, ffmpeg = run_facts(ytdlp)
lines = [f"Loudness benchmark, {now}: {songs} songs of {seconds} s (pink noise served at {bitrate}), "
         f"--max-workers 2, yt-dlp {version}.", "",
         f"{'run':25} {'CPU per song':>13} {'of which children':>18} {'wall':>8}  files"]
cpu = {}
for fmt in ("mp3", "opus"):
    for name in (fmt, fmt + "-replaygain"):
        with open(os.path.join(tmp, f"{name}.json")) as f:
            run = json.load(f)
        files = glob.glob(os.path.join(tmp, f"out-{name}", f"*.{fmt}"))
        with open(os.path.join(tmp, f"{name}.err"), errors="replace") as f:
            warnings = f.read().count("could not be measured")
        cpu[name] = (run["self_cpu_s"] + run["children_cpu_s"]) / songs
        label = f"--format {fmt}" + (" --replaygain" if name.endswith("replaygain") else "")
        lines.append(f"{label:25} {cpu[name]:11.3f} s {run['children_cpu_s'] / songs:16.3f} s {run['wall_s']:6.1f} s  "
                     f"{len(files)} (exit status {run['exit_status']}, {warnings} measurement warnings)")
lines.append("")
for fmt in ("mp3", "opus"):
    lines.append(f"--replaygain costs {cpu[fmt + '-replaygain'] - cpu[fmt]:.3f} s of CPU per {fmt} song")
text = "\n".join(lines)
print(text)
section = f"""## Loudness: `bench/loudness_bench.sh`

What it measures: what `--replaygain` costs. The same songs saved without
and with it, as MP3 (re-encoded) and as Opus (the stream kept), from the test
server without latency or bandwidth cap: CPU per song (tunecrate's own time
plus its children's, yt-dlp and FFmpeg, among them the FFmpeg that measures
the loudness, read by `bench/measure_process.py`). The difference is the
measurement's cost: one decoding of the song through FFmpeg's `ebur128`
filter with its true peak (four times oversampled). Whether it stays off the
YouTube critical path is the batch benchmark's wall / critical ratio with
`TUNECRATE_ARGS=--replaygain` (its history rows name the option).

### Latest run

Machine: {os.cpu_count()} CPUs; load average before the run: {load}.
Tools: tunecrate {commit}, {ffmpeg}.

```
{text}
```
"""
put_section("loudness_bench", section)
PY
