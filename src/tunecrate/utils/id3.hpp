// Of the three ID3 units, this one maps a song to values; tagging merges the
// values of every provider and names the file; platform/id3_file writes the
// frames into the MP3.
//
// The ID3 frame values of one Song: the ordered TagsList that the tag
// writer merges over the providers' chosen records, and the LRC form of
// time-synchronised lyrics (also the content of the .lrc file).
// Reads the song through its accessors only, so a lazy record may fetch its
// data here; call it from the song worker that owns the record.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tunecrate/platform/id3_file.hpp"
#include "tunecrate/utils/picture.hpp"
#include "tunecrate/utils/song.hpp"

namespace tunecrate {

// Timed lines of "SYLT": line text and start time in whole milliseconds.
using SyltLines = id3::SyltLines;
// A text, the lines of "SYLT", or the picture of "APIC" (nullptr: none).
using TagValue = std::variant<std::string, SyltLines, PicturePtr>;
using TagsList = std::vector<std::pair<std::string, TagValue>>;

// "TIT2", "TPE1" and, for a song that is not empty, "TALB", "TLEN", "TCOM",
// "TYER", "TDAT", "TIME", "TSRC", "TRCK", "TCOP", "TLAN", "TCON", "USLT",
// "SYLT", "APIC", "COMM", in this order. Reads the release date first.
TagsList to_id3(const Song& song);

// "[mm:ss.xx]text", or "" for an empty text. Minutes are at least two
// digits; the hundredths never carry into the minutes (59.996 s gives
// "[00:60.00]").
std::string lrc_line(const std::string& text, double seconds);

// The "USLT" and "SYLT" values of `lyrics` as to_id3 makes them: plain
// lyrics as they are, timed lines as their LRC lines and as SYLT lines.
TagsList lyrics_id3(const Lyrics& lyrics);

// The timed lines of an LRC text: each "[mm:ss]", "[mm:ss.x]", "[mm:ss.xx]"
// or "[mm:ss.xxx]" tag at a line's start gives that line's text at its time
// (a line with several tags appears once per tag); lines without a valid
// time tag ("[ar:Artist]", text alone) are left out. In time order, lines of
// the same time in their text's order.
TimedLyrics parse_lrc(std::string_view text);

// A value's display form for debug lines: a quoted text, the lines of
// "SYLT", a picture's display form or "None".
std::string display_value(const TagValue& value);

}  // namespace tunecrate
