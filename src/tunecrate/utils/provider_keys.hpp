// The keys of a song's Results, one per provider, and the two orders the
// pipeline goes through them in. The keys are part of what the user reads
// ("Error when executing deezer:"), so they are fixed; every comparison with
// a provider and every list of providers uses these names.
#pragma once

#include <string>
#include <vector>

namespace tunecrate::provider_key {

inline const std::string kSpotify = "spotify";
inline const std::string kItunes = "itunes";
inline const std::string kMusixmatch = "musixmatch";
inline const std::string kDeezer = "deezer";
inline const std::string kYoutube = "youtube";
// The downloader's own record of the chosen video, added once it has read
// the watch page.
inline const std::string kYoutubeDl = "youtube_dl";

}  // namespace tunecrate::provider_key

namespace tunecrate {

// The provider preference order of reference lists.
inline const std::vector<std::string> kBestProviders{provider_key::kSpotify, provider_key::kItunes,
                                                     provider_key::kMusixmatch, provider_key::kDeezer,
                                                     provider_key::kYoutube};
// The provider order of the tag merge: earlier providers' values come first.
inline const std::vector<std::string> kTagProviders{provider_key::kSpotify,    provider_key::kItunes,
                                                    provider_key::kMusixmatch, provider_key::kDeezer,
                                                    provider_key::kYoutubeDl,  provider_key::kYoutube};

}  // namespace tunecrate
