/*
 * Runs sample yt-dlp error outputs through read_pushback and compares what it reads with the
 * refusal expected. A table holds the samples, and one loop checks each row in a fixed order:
 * first whether there is a reading at all, then its kind, then its sentence. Rows share no state,
 * so a new wording needs only a new row. Two closing checks cover last_error_line, once with an
 * "ERROR:" line in the text and once without.
 */
#include "tunecrate/providers/ytdlp_refusals.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tunecrate::youtube_dl {
namespace {

// yt-dlp's error output when YouTube refuses a video, as each yt-dlp
// version words it: the reasons YouTube gives pass through both, and the
// current one appends its hint on cookies. Texts from the extractors of
// Debian 12's yt-dlp 2023.03.04 (old) and of 2026.08.19 (new).
TEST(YoutubeDlPushback, ReadsYoutubesRefusalsFromBothVersions) {
  // Starts with a space because rows append it straight after a full stop. It ends bot-check, age
  // and private-video rows alike, so the kind has to come from the words before it.
  const std::string kHint =
      " Use --cookies-from-browser or --cookies for the authentication. See  "
      "https://github.com/yt-dlp/yt-dlp/wiki/FAQ#how-do-i-pass-cookies-to-yt-dlp  for how to manually pass cookies. "
      "Also see  https://github.com/yt-dlp/yt-dlp/wiki/Extractors#exporting-youtube-cookies  for tips on "
      "effectively exporting YouTube cookies";
  // Ends two rows with different results: OutdatedYtdlp after "Unable to extract", but no reading
  // after an HTTP 404. Its "Confirm you are on the latest version" therefore can't settle the kind
  // alone.
  const std::string kReport =
      "; please report this issue on  https://github.com/yt-dlp/yt-dlp/issues?q= , filling out the appropriate "
      "issue template. Confirm you are on the latest version using  yt-dlp -U";
  // Rows are filled by position, so the order of these fields must match the order of the values
  // in each row.
  struct Case {
    // Only labels the failure trace; read_pushback never gets it, and a "both" row still runs
    // once.
    const char* version;
    // A std::string, since some rows are joined with kHint or kReport at run time; "\n" separates
    // the lines as in real output.
    std::string output;
    // nullopt means read_pushback must return nothing for this output.
    std::optional<Pushback> kind;
  } cases[] = {
      {"old",
       "ERROR: [youtube] dQw4w9WgXcQ: Sign in to confirm you\u2019re not a bot. This helps protect our "
       "community. Learn more",
       Pushback::BotCheck},
      {"new", "ERROR: [youtube] dQw4w9WgXcQ: Sign in to confirm you\u2019re not a bot." + kHint, Pushback::BotCheck},
      {"new",
       "WARNING: [youtube] nsig extraction failed\nERROR: [youtube] dQw4w9WgXcQ: Sign in to confirm you're "
       "not a bot." +
           kHint,
       Pushback::BotCheck},
      {"old", "ERROR: [youtube] x: Sign in to confirm your age. This video may be inappropriate for some users.",
       Pushback::AgeRestricted},
      {"new",
       "ERROR: [youtube] x: Sign in to confirm your age. This video may be inappropriate for some users." + kHint,
       Pushback::AgeRestricted},
      {"old", "ERROR: [youtube] x: Private video. Sign in if you've been granted access to this video",
       Pushback::Private},
      {"new", "ERROR: [youtube] x: Private video. Sign in if you've been granted access to this video." + kHint,
       Pushback::Private},
      {"old",
       "ERROR: [youtube] x: The uploader has not made this video available in your country.\nThis video is "
       "available in Germany, Austria.\nYou might want to use a VPN or a proxy server (with --proxy) to "
       "workaround.",
       Pushback::GeoRestricted},
      {"new", "ERROR: [youtube] x: This video is not available from your location due to geo restriction",
       Pushback::GeoRestricted},
      {"both", "ERROR: [youtube] x: Video unavailable", Pushback::Unavailable},
      {"both", "ERROR: [youtube] x: Video unavailable. This video has been removed by the uploader",
       Pushback::Unavailable},
      {"new",
       "ERROR: [youtube] x: This content isn't available, try again later. The current session has been "
       "rate-limited by YouTube for up to an hour.",
       Pushback::RateLimited},
      {"both", "ERROR: [youtube] x: Unable to extract yt initial data" + kReport, Pushback::OutdatedYtdlp},
      // Today's YouTube, in the current yt-dlp's words: the warnings before
      // the error say why no audio was offered.
      {"new",
       "WARNING: [youtube] x: n challenge solving failed: Some formats may be missing. Ensure you have a supported "
       "JavaScript runtime and challenge solver script distribution installed.\n"
       "WARNING: Only images are available for download. Use --list-formats to see them\n"
       "ERROR: [youtube] x: Requested format is not available. Use --list-formats for a list of available formats",
       Pushback::ChallengeUnsolved},
      {"new",
       "WARNING: [youtube] No supported JavaScript runtime could be found. Only deno is enabled by default; to use "
       "another runtime add  --js-runtimes RUNTIME[:PATH]  to your command/config.\n"
       "ERROR: [youtube] x: Requested format is not available. Use --list-formats for a list of available formats",
       Pushback::ChallengeUnsolved},
      {"new",
       "WARNING: [youtube] x: web client https formats require a GVS PO Token which was not provided. They will be "
       "skipped as they may yield HTTP Error 403.\n"
       "ERROR: [youtube] x: Requested format is not available. Use --list-formats for a list of available formats",
       Pushback::PoToken},
      {"both", "ERROR: [youtube] x: Precondition check failed", Pushback::PoToken},
      {"both", "ERROR: [youtube] x: This video is DRM protected", Pushback::DrmProtected},
      {"both",
       "ERROR: [youtube] x: Requested format is not available. Use --list-formats for a list of available formats",
       Pushback::NoAudio},
      {"both", "ERROR: unable to download video data: HTTP Error 403: Forbidden", Pushback::Forbidden},
      // A challenge warning with an error of another kind: that error's reason stands.
      {"new",
       "WARNING: [youtube] x: n challenge solving failed: Some formats may be missing.\n"
       "ERROR: [youtube] x: Video unavailable",
       Pushback::Unavailable},
      // Not YouTube refusing: the ordinary error report stays.
      {"both", "ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found", std::nullopt},
      // The old version asks for a bug report after an HTTP error too.
      {"old",
       "ERROR: [generic] None: Unable to download webpage: HTTP Error 404: Not Found (caused by <HTTPError 404: "
       "'Not Found'>)" +
           kReport,
       std::nullopt},
      {"both", "ERROR: Postprocessing: ffprobe and ffmpeg not found. Please install or provide the path", std::nullopt},
      // Only the last error counts: a bot check an earlier attempt met is not why this one failed.
      {"both", "ERROR: [youtube] a: Sign in to confirm you're not a bot\nERROR: [generic] Unable to download webpage",
       std::nullopt},
      {"both", "(no error output)", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the row in any failure below, until this pass of the loop ends.
    SCOPED_TRACE(std::string(c.version) + ": " + c.output);
    auto reading = read_pushback(c.output);
    // Must be an ASSERT: if only one side held a value, the code below would dereference an empty
    // optional. A mismatch ends the whole test, so later rows and the last_error_line checks don't
    // run.
    ASSERT_EQ(reading.has_value(), c.kind.has_value());
    // Both sides are empty here, as for the 404 rows, so there is no kind or sentence to compare.
    if (!reading) continue;
    // A wrong kind doesn't stop the row, so its sentence is still checked and both faults show in
    // one run.
    EXPECT_EQ(reading->kind, *c.kind);
    // One sentence that names what helps.
    EXPECT_EQ(reading->sentence.find('\n'), std::string::npos);
    // One of the three is enough, but the spelling must match exactly, as find is case-sensitive.
    EXPECT_TRUE(reading->sentence.find("--cookies FILE") != std::string::npos ||
                reading->sentence.find("--yt-dlp PATH") != std::string::npos ||
                reading->sentence.find("youtube:ID") != std::string::npos)
        << reading->sentence;
  }
  // The "ERROR:" line wins over the later "more", which is left out of the result.
  EXPECT_EQ(last_error_line("[info] x\nERROR: [youtube] x: Video unavailable\nmore\n"),
            "ERROR: [youtube] x: Video unavailable");
  // With no "ERROR:" line, the empty line at the end is passed over and "  boom" comes back with
  // its two leading spaces, untrimmed.
  EXPECT_EQ(last_error_line("Traceback\n  boom\n\n"), "  boom");
}

}  // namespace
}  // namespace tunecrate::youtube_dl
