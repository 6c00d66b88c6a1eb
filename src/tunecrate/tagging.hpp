// Of the three ID3 units, this one merges; utils/id3 maps a song to values;
// platform/id3_file writes the frames into the MP3.
//
// The end of a song's road: merges the ID3 values of every provider's chosen
// record, picks and shrinks the cover, writes the tag with the audio
// format's tag writer (tag_writer: for an MP3, the ID3v2.3 tag), names the
// file "Artist - Title.<extension>" and writes the .lrc lyrics file beside
// it, all in the song's work folder; then moves both, finished, into the
// destination folder.
// Runs on the song's worker thread; takes no lock (cover downloads go to
// image hosts, not to the services' APIs).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tunecrate/platform/audio_tags.hpp"
#include "tunecrate/platform/id3_file.hpp"
#include "tunecrate/platform/loudness.hpp"
#include "tunecrate/song_folders.hpp"
#include "tunecrate/provider_table.hpp"
#include "tunecrate/utils/audio_format.hpp"
#include "tunecrate/utils/id3.hpp"
#include "tunecrate/utils/song.hpp"

namespace tunecrate {

// Frame id -> its non-empty values in merge order; ids in the order in which
// each first received a non-empty value.
using MergedTags = std::vector<std::pair<std::string, std::vector<TagValue>>>;

// The box a cover is shrunk to fit, in pixels.
inline constexpr int kMaxCoverSize = 1200;

// The ID3 values of each provider's first entry of `results`, in the order
// of tag_merge_order() (providers without one are left out). A lyrics
// source (a row with a lyrics search) gives only its plain lyrics ("USLT")
// there, and its timed lines ("SYLT", from its second record) as a map of
// their own before every other.
std::vector<TagsList> tag_maps(const Results& results);

// The key of the provider whose lyrics the tag holds: the first with timed
// lines in tag_maps' order, else the first with plain lyrics; empty when
// none has lyrics.
std::string lyrics_provider(const Results& results);

// Appends every non-empty value of the maps, in order, to its key's list. A
// value is empty when it is an empty text, no lines, no picture, or the
// length "0" (TLEN is the one number among the values: an unknown length
// must not hide a later provider's real one). SYLT lines stay one value.
MergedTags merge_dicts(const std::vector<TagsList>& maps);

// The MIME type of a cover stored as downloaded: the Content-Type when it is
// an image type ("image/" and more), else guessed from the URL's last
// ".extension" (jpeg, png, gif or webp; jpeg for anything else).
std::string get_image_mimetype(const std::optional<std::string>& content_type, const std::string& url);

// The "APIC" parameters of the candidates: the largest picture (stable
// among equal sizes) that downloads, shrunk to fit kMaxCoverSize and
// encoded as "image/jpg", or its bytes unchanged when that is not possible.
// Only the encoding when none downloads. Throws when a download fails other
// than by an HTTP error status.
id3::FrameParams cover_params(const std::vector<TagValue>& pictures);

// The frames of the merged values, in order; fills the title and artist
// texts ("TIT2", "TPE1") for the file name.
id3::Frames make_frames(const MergedTags& tags, std::string& title, std::string& artist);

// What a tag writer is handed: the merged values, and what they hold only
// flattened for ID3.
struct TagContent {
  MergedTags tags;
  // The artists and composers of the first record in merge order that has
  // any, one by one ("TPE1" and "TCOM" join them with ", ").
  std::vector<std::string> artists;
  std::vector<std::string> composers;
  // The lyrics field of a tag that has no frame for timed lyrics (M4A,
  // Opus): tag_lyrics_text. An MP3's writer takes "USLT" and "SYLT".
  std::optional<std::string> lyrics;
  // The song's measured loudness (--replaygain): its ReplayGain track values
  // in the tag (loudness_texts).
  std::optional<loudness::Loudness> loudness;
};

// Writes the content as the tag of the audio file at `path`, replacing the
// tags it held. Throws std::runtime_error when the file cannot be tagged
// (it is then unchanged).
using TagWriter = void (*)(const std::string& path, const TagContent& content);
// The tag writer of `format`: for an MP3, the ID3v2.3 frames of make_frames;
// for an M4A, MP4 atoms, and for an Opus file, Vorbis comments, of the same
// values (platform/audio_tags).
TagWriter tag_writer(AudioFormat format);

// What the tag writer of `format` is handed for the first entries of
// `results`, whose tag_maps are `maps`: their merged values, the first
// artists and composers in merge order, and for an M4A or Opus file the
// lyrics field that `lyrics` asks for.
TagContent tag_content(const Results& results, const std::vector<TagsList>& maps, AudioFormat format,
                       LyricsInTag lyrics);

// Whose loudness a tag's ReplayGain values give.
enum class GainScope { Track, Album };

// The ReplayGain texts of `loudness` in a tag of `format`, by name: an MP3's
// "TXXX" descriptions "REPLAYGAIN_TRACK_GAIN" ("-4.99 dB", to -18 LUFS) and
// "REPLAYGAIN_TRACK_PEAK" (linear, "0.988553"); an M4A's iTunes free-form
// "replaygain_track_gain" and "replaygain_track_peak" of the same values; an
// Opus file's "R128_TRACK_GAIN" (Q7.8, to -23 LUFS; Opus has no peak). ALBUM
// in place of TRACK for the album's.
std::vector<std::pair<std::string, std::string>> loudness_texts(AudioFormat format, GainScope scope,
                                                                const loudness::Loudness& loudness);

// Measures the album's finished files (in its order) played together and
// writes its ReplayGain album values into each, beside the values it holds
// (the album's true peak is the highest of its songs' `tracks`). Throws
// loudness::MeasureError when the measurement fails (no file changed); a
// file that cannot take them is a warning, and the others still do.
void write_album_loudness(const std::vector<std::filesystem::path>& files,
                          const std::vector<loudness::Loudness>& tracks, AudioFormat format,
                          const loudness::Meter& meter);

// The lyrics field of an M4A or Opus tag, of the ID3 values of the records
// in merge order: with `which` Synced, lyrics_file_text (the LRC lines of
// the first record with timed lyrics, else the first plain lyrics); with
// Plain, the lyrics of the first record that has any, timed ones as their
// lines without times. nullopt when no record has lyrics.
std::optional<std::string> tag_lyrics_text(const std::vector<TagsList>& maps, LyricsInTag which);

// The file name of the lyrics: the name up to its last '.', then ".lrc".
std::string lrc_filename(const std::string& final_name);

// The text of the lyrics file, of the ID3 values of the records in merge
// order: when a record has time-synchronised lyrics, the LRC lines of the
// first such record (the "USLT" value that to_id3 makes of them, or made
// from the "SYLT" lines of a map that holds only those), since a
// file whose purpose is timing should carry the timing; otherwise the first
// non-empty "USLT" value. nullopt when no record has lyrics.
std::optional<std::string> lyrics_file_text(const std::vector<TagsList>& maps);

// Tags folders.work/filename (a file of `format`) with the merged values of
// results' first entries (the downloader's song entered as "youtube_dl"),
// writes the .lrc when there are lyrics, moves both into
// folders.destination (the audio file under "Artist - Title.<extension>"
// when both are known, else under its own name) and
// returns their final names. Before anything moves, folders.take_name is
// asked for the final name: when an earlier song of the run has it, nothing
// moves and the answer names that song. Both places are checked before
// either file moves (a folder under either name fails the song with nothing
// moved); once the MP3 is in place, a lyrics file that still cannot follow
// is a warning, not a failure. On failure the MP3 is removed and nothing
// reaches the destination. `lyrics`: the lyrics field of an M4A or Opus
// tag. `loudness`: the audio's, measured (its ReplayGain track values go
// into the tag). Matches FinishFn with the format and the lyrics choice
// bound.
FinishedFiles finish_song(Results& results, const std::string& filename, const SongPtr& downloader_song,
                          const SongFolders& folders, AudioFormat format = AudioFormat::Mp3,
                          LyricsInTag lyrics = LyricsInTag::Plain,
                          const std::optional<loudness::Loudness>& loudness = std::nullopt);

}  // namespace tunecrate
