# What the shell benchmarks share: the build, a temporary folder, and the
# standalone test server with the --service-url arguments that point at it.
# Sourced by bench/*_bench.sh after `cd` into the project; each sets `bench`
# (its name, for messages) first.
#
#   bench_build                  configures (RelWithDebInfo) when needed, builds
#                                tunecrate and the test server in $build
#   bench_find_ytdlp             $ytdlp: the program $YTDLP (default yt-dlp) names
#   bench_temporary KIND         $tmp: a new folder, removed at exit unless KEEP is set
#   bench_start_server SCENARIO [LOG]
#                                starts the server on SCENARIO (logging requests to
#                                LOG), sets $service_args and $youtube_url
#   bench_stop_server

root=$PWD
build=${BUILD_DIR:-$root/build}
server_pid=

bench_build() {
  if [[ ! -f $build/build.ninja ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  ninja -C "$build" -j2 tunecrate tunecrate_test_server >/dev/null
}

bench_find_ytdlp() {
  ytdlp=$(command -v "${YTDLP:-yt-dlp}" || true)
  [[ -n $ytdlp ]] || { echo "$bench: ${YTDLP:-yt-dlp} is not installed" >&2; exit 2; }
}

bench_stop_server() {
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then kill "$server_pid"; wait "$server_pid" || true; fi
  server_pid=
}

bench_temporary() {
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/tunecrate-$1-bench-XXXXXX")
  trap bench_cleanup EXIT
}

bench_cleanup() {
  bench_stop_server
  if [[ -z ${KEEP:-} ]]; then rm -rf "$tmp"; else echo "kept $tmp" >&2; fi
}

bench_start_server() {
  local scenario=$1 log=${2:-}
  local urls="$tmp/urls"
  rm -f "$urls"
  "$build/tunecrate_test_server" --scenario "$scenario" --urls-file "$urls" ${log:+--log-file "$log"} >/dev/null &
  server_pid=$!
  for _ in $(seq 500); do [[ -f $urls ]] && break; sleep 0.02; done
  [[ -f $urls ]] || { echo "$bench: the test server did not start" >&2; exit 1; }
  service_args=(--no-config)  # a config file of the user's would change what is measured
  local name url
  while IFS='=' read -r name url; do
    [[ $name == media ]] && continue
    service_args+=(--service-url "$name=$url")
  done <"$urls"
  youtube_url=$(sed -n 's/^youtube=//p' "$urls")
}
