// The LRCLIB provider: plain and time-synchronised lyrics from the open
// LRCLIB database (its public JSON API, no key), asked once a song's
// reference is known, with that reference's title, artist, album and
// length. Its records carry lyrics only: they never name, date or time a
// song, and are no reference for the ranking.
//
// download_lrclib runs on a song's lyrics thread while its audio downloads,
// and may be called from any number of threads at once: every request holds
// lrclib_lock (one request in flight per process); nothing else is shared.
#pragma once

#include <string>

#include "tunecrate/platform/json.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/utils/provider_lock.hpp"
#include "tunecrate/utils/song.hpp"

namespace tunecrate {

// The LRCLIB API (--service-url lrclib).
inline constexpr services::Service kLrclibService{"lrclib", "https://lrclib.net"};

// Held around every request to LRCLIB.
extern ProviderLock lrclib_lock;

// The User-Agent of LRCLIB's requests, which LRCLIB asks of every client:
// "tunecrate/VERSION", then the home page in brackets when the build names
// one (TUNECRATE_HOMEPAGE).
const std::string& lrclib_user_agent();

// The lyrics LRCLIB has for `reference` (its title and first artist, its
// album and length when it has them): the exact match of /api/get, or, when
// LRCLIB knows no such track, the first result of /api/search whose length
// is within 2 s of the reference's (the first result when the reference has
// no length). Answers nothing for a reference without title or artist, for
// an instrumental and for a track LRCLIB does not know; otherwise two
// records, lyrics only: the first holds the plain lyrics ("plainLyrics", or
// a "syncedLyrics" text without a valid time tag when that is all there
// is), the second the timed lines of "syncedLyrics" (none when it has no
// valid time tag). Throws http::HttpError when a request fails.
SongList download_lrclib(const Song& reference);

// The two records of one LRCLIB answer entry (see download_lrclib); empty
// for an instrumental or an entry without lyrics.
SongList lrclib_records(const Json& entry);

}  // namespace tunecrate
