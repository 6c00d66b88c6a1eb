// The Song record: one candidate (or merged) song, as every provider, the
// ranking and the tag writer see it. Fields are set once, when the record is
// made, and read through virtual accessors, so that a provider's
// specialisation may supply values itself (DeezerLazySong fetches its song
// page on first use; YoutubeSong carries its video record).
// A record is made in a provider worker and then used by one song worker.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tunecrate/utils/picture.hpp"

namespace tunecrate {

// A date with a time of day, as written (no time zone applied).
struct DateTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// A track's position and, when known, the album's track count.
struct TrackNumber {
  long long number = 0;
  std::optional<long long> count;
  friend bool operator==(const TrackNumber&, const TrackNumber&) = default;
};

// One line of time-synchronised lyrics: its text and start time in seconds.
struct TimedLine {
  std::string text;
  double seconds = 0;
  friend bool operator==(const TimedLine&, const TimedLine&) = default;
};
using TimedLyrics = std::vector<TimedLine>;

// No lyrics, plain lyrics, or timed lyrics.
using Lyrics = std::variant<std::monostate, std::string, TimedLyrics>;

// No picture, one picture, or a provider's list of pictures.
using PictureRef = std::variant<std::monostate, PicturePtr, PictureProviderPtr>;

// The record of one YouTube search result.
struct YoutubeVideo {
  std::string id;
  std::string thumbnail;
  std::string title;
  std::string channel;
  long long length = 0;  // seconds
  long long views = 0;
  std::vector<std::string> badges;
  std::optional<long long> match_value;
};

// The fields of a song, by name; unnamed fields keep these defaults.
struct SongFields {
  std::string title;
  std::vector<std::string> artists;
  std::optional<std::string> album;
  double duration = 0;  // seconds
  std::optional<std::string> language;
  std::optional<std::string> genre;
  std::optional<std::vector<std::string>> composers;
  std::optional<DateTime> release_date;
  std::optional<std::string> isrc;
  std::optional<TrackNumber> track_number;
  std::optional<std::string> copyright;
  Lyrics lyrics;
  PictureRef picture;
  std::optional<std::string> comments;
};

// Parses an ISO 8601 date with an optional time of day and offset
// (2019-05-17, 20190517, 2019-05-17T07:00:00Z, 2019-05-17 07:30:15.250+02:00);
// the offset is never applied. nullopt for anything else.
std::optional<DateTime> parse_release_date(std::string_view text);

class Song;
using SongPtr = std::shared_ptr<Song>;
using SongList = std::vector<SongPtr>;

class Song {
 public:
  Song() = default;
  // Plain lyrics lose their trailing white space; everything else is stored
  // unchanged.
  explicit Song(SongFields fields);
  virtual ~Song() = default;

  virtual std::string title() const { return fields_.title; }
  virtual std::vector<std::string> artists() const { return fields_.artists; }
  virtual std::optional<std::string> album() const { return fields_.album; }
  virtual double duration() const { return fields_.duration; }
  virtual std::optional<std::string> language() const { return fields_.language; }
  virtual std::optional<std::string> genre() const { return fields_.genre; }
  virtual std::optional<std::vector<std::string>> composers() const { return fields_.composers; }
  virtual std::optional<DateTime> release_date() const { return fields_.release_date; }
  virtual std::optional<std::string> isrc() const { return fields_.isrc; }
  virtual std::optional<TrackNumber> track_number() const { return fields_.track_number; }
  virtual std::optional<std::string> copyright() const { return fields_.copyright; }
  virtual Lyrics lyrics() const { return fields_.lyrics; }
  virtual PictureRef picture() const { return fields_.picture; }
  virtual std::optional<std::string> comments() const { return fields_.comments; }
  // The video record of a YouTube candidate; nullptr for every other song.
  virtual const YoutubeVideo* youtube_video() const { return nullptr; }

  // An empty title and no artists.
  bool empty() const;
  // "<Song 'Alpha' by Beta, Gamma album Delta 215.5 s>", for debug lines.
  // Never throws for an accessor that does: "<Song that cannot be shown:
  // REASON>" stands in its place.
  std::string display() const;

  // A placeholder: every field at its default.
  static SongPtr make_empty();
  // A plain Song of each field's first non-empty value among `songs`, read
  // field by field in declaration order, stopping at the first value found.
  static SongPtr merge(const SongList& songs);

 protected:
  SongFields fields_;
};

// Display forms of a list, one per line (the providers' "Results:\n%s").
std::string display_list(const SongList& songs);

// One song's results table: provider key -> candidates, keys kept in the
// order they were first added ("spotify", "itunes", "musixmatch", "deezer",
// "youtube", then "youtube_dl"). Owned and used by one song worker.
class Results {
 public:
  using Entry = std::pair<std::string, SongList>;
  // The list of a key, added (empty) at the end when missing.
  SongList& operator[](const std::string& key);
  // The list of a key; throws std::out_of_range when missing.
  const SongList& at(const std::string& key) const;
  bool contains(const std::string& key) const;
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace tunecrate
