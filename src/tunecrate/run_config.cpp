#include "tunecrate/run_config.hpp"

#include <algorithm>

#include "tunecrate/platform/http.hpp"
#include "tunecrate/providers/ytdlp_chain.hpp"

namespace tunecrate {

RunConfig make_run_config(const CommandLine& o) {
  RunConfig config;
  config.output = o.library.output;
  config.archive = o.library.archive;
  config.report = o.library.report;
  config.m3u = o.library.m3u;
  config.sync = o.library.sync;
  config.portable_names = o.library.portable_names;
  config.retag = o.library.retag;
  config.rename = o.library.rename;
  if (config.retag) {
    // The config file's places are for downloads: a re-tagged file stays
    // where it is, and no archive records it.
    config.output.reset();
    config.archive.reset();
  }
  config.dry_run = o.match.dry_run;
  config.max_workers = o.max_workers;
  config.youtube_lanes = static_cast<size_t>(o.youtube_jobs);
  config.verbosity = o.verbosity;
  config.without = o.without;
  if (o.timeout) {
    const auto stall = std::chrono::milliseconds(static_cast<long long>(*o.timeout * 1000));
    config.timeouts = RequestTimeouts{std::min<std::chrono::milliseconds>(stall, http::kConnectTimeout), stall};
  }
  config.download.audio_quality = o.match.audio_quality;
  config.download.format = o.match.format;
  config.lyrics_in_tag = o.match.lyrics_in_tag;
  config.replaygain = o.match.replaygain;
  config.download.extra_args = o.match.ytdlp_args;
  config.tools_folder = youtube_dl::tools_folder();
  return config;
}

}  // namespace tunecrate
