#include "tunecrate/manual.hpp"

#include <sstream>
#include <vector>

#include "tunecrate/command_line.hpp"
#include "tunecrate/platform/text.hpp"

namespace tunecrate::manual {
namespace {

// A help paragraph read as lines: prose, or a term and its text ("  0    no
// song failed", "  market:CC   a country store") with their continuation
// lines indented further.
struct Entry {
  std::string term;  // empty for prose
  std::string text;
};

std::vector<Entry> read_paragraph(std::string_view paragraph) {
  std::vector<Entry> entries;
  std::istringstream lines{std::string(paragraph)};
  std::string line;
  while (std::getline(lines, line)) {
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    const std::string body = line.substr(indent);
    const size_t gap = body.find("  ");
    const bool continues = !entries.empty() && (indent > 2 || (indent == 0 && entries.back().term.empty()));
    if (indent == 2 && gap != std::string::npos) {
      entries.push_back({body.substr(0, gap), std::string(text::trim(body.substr(gap)))});
    } else if (continues) {
      entries.back().text += " " + body;
    } else {
      entries.push_back({"", body});
    }
  }
  return entries;
}

std::string render_entries(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    if (entry.term.empty()) {
      out += ".PP\n" + roff_text(entry.text) + "\n";
    } else {
      out += ".TP\n.B " + roff_text(entry.term) + "\n" + roff_text(entry.text) + "\n";
    }
  }
  return out;
}

std::string render_option(const OptionDoc& option) {
  std::string names = option.short_name.empty() ? "" : roff_text(option.short_name) + ", ";
  names += roff_text(option.long_name);
  std::string out = ".TP\n";
  if (option.value_name.empty()) {
    out += ".B " + names + "\n";
  } else {  // the names in bold, then the value's name in italics
    out += ".BI \"" + names + " \" \"" + roff_text(option.value_name) + "\"\n";
  }
  out += roff_text(option.help) + "\n";
  return out;
}

constexpr const char* kDescription = R"(For each SONG, tunecrate asks Spotify, iTunes, Musixmatch, Deezer and YouTube at the same time, ranks each service's candidates against the best of the others, downloads the audio of the best YouTube match with yt-dlp and FFmpeg, writes one merged tag (title, artists, album, length, composers, dates, ISRC, track number, copyright, language, genre, plain and synchronised lyrics, a front cover), names the file "Artist - Title.mp3" (or ".m4a", ".opus" with \-\-format) and writes an ".lrc" lyrics file beside it. Several songs run at once; a summary follows the batch.)";

constexpr const char* kFiles = R"(.TP
.I $XDG_CONFIG_HOME/tunecrate/config
Default options, one per line as typed on the command line; by default
.IR ~/.config/tunecrate/config .
Read before the command line unless \-\-no\-config is given; \-\-config FILE reads another.
.TP
.I $XDG_DATA_HOME/tunecrate/tools
The tools folder (by default
.IR ~/.local/share/tunecrate/tools ):
a current yt\-dlp and a JavaScript runtime put there by tunecrate's set-up, for downloading from YouTube today.
.TP
.I FILE \fR(\-\-archive)
The songs and videos that finished, one line each; yt\-dlp's \-\-download\-archive reads the same file.
.TP
.I FILE \fR(\-\-report)
A JSON report of every song, written when the batch ends.
)";

constexpr const char* kEnvironment = R"(.TP
.B TUNECRATE_SPOTIFY_CLIENT_ID, TUNECRATE_SPOTIFY_CLIENT_SECRET
Your own Spotify developer app's client ID and secret: with both set, Spotify is asked with the app's token
(client\-credentials flow) instead of the anonymous one, which Spotify refuses to programs today. Set both or neither.
They are taken out of the environment as tunecrate starts: no child process sees them, and the secret is never
logged or shown.
.TP
.B XDG_CONFIG_HOME
Where the config file is looked for (default ~/.config).
.TP
.B XDG_DATA_HOME
Where the tools folder is (default ~/.local/share).
.TP
.B HOME
The home folder, for ~/ at the start of a path.
.TP
.B PATH
Where yt\-dlp, FFmpeg and a JavaScript runtime are looked for after the tools folder.
.TP
.B TMPDIR
Where the private copies of a \-\-cookies file go (default /tmp).
)";

constexpr const char* kExamples = R"(.TP
.B tunecrate \(dqHere Comes the Sun \-\- The Beatles\(dq
One song, by title and artist.
.TP
.B tunecrate \-\-max\-workers 4 @my\-songs.txt
Every song of a list, one per line of the file.
.TP
.B tunecrate \-o ~/Music/Road \-\-archive ~/Music/Road/.archive https://open.spotify.com/playlist/ID
A playlist into its own folder; run it again later and only its new songs are downloaded.
.TP
.B tunecrate \-\-dry\-run \(dqPaper Lanterns \-\- Nora Vale\(dq
Which video and which tag, before anything is downloaded.
)";

}  // namespace

std::string roff_text(std::string_view text) {
  std::string out;
  bool in_option = false;  // within a word that begins with "-"
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool word_start = i == 0 || text[i - 1] == ' ' || text[i - 1] == '(' || text[i - 1] == '\n';
    if (word_start) in_option = c == '-';
    if (c == ' ' || c == '\n') in_option = false;
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && in_option) {
      out += "\\-";
    } else {
      if ((c == '.' || c == '\'') && (out.empty() || out.back() == '\n')) out += "\\&";
      out += c;
    }
  }
  return out;
}

std::string man_page(std::string_view version) {
  const HelpTexts help = help_texts();
  std::string page;
  page += ".TH TUNECRATE 1 \"\" \"tunecrate " + std::string(version) + "\" \"User Commands\"\n";
  page += ".nh\n.ad l\n";  // names and URLs are not hyphenated, lines not stretched
  page += ".SH NAME\ntunecrate \\- download songs from YouTube as tagged MP3, M4A or Opus files\n";
  page += ".SH SYNOPSIS\n.B tunecrate\n[\\fIOPTIONS\\fR] \\fISONG\\fR...\n";
  page += ".SH DESCRIPTION\n" + roff_text(help.description) + "\n.PP\n" + roff_text(kDescription) + "\n";
  page += ".SH OPTIONS\n";
  for (const auto& option : option_docs()) page += render_option(option);
  // The help's paragraphs: how arguments are read, the song text, the exit
  // statuses ("Exit status:" is the section's own heading).
  const auto& paragraphs = help.footer_paragraphs;
  for (size_t i = 0; i < paragraphs.size(); ++i) {
    std::string_view paragraph = paragraphs[i];
    if (paragraph.starts_with("Exit status:")) {
      page += ".SH \"EXIT STATUS\"\n";
      paragraph.remove_prefix(paragraph.find('\n') + 1);
    } else if (paragraph.starts_with("A SONG")) {
      page += ".SH \"SONG TEXT\"\n";
    }
    page += render_entries(read_paragraph(paragraph));
  }
  page += ".SH FILES\n" + std::string(kFiles);
  page += ".SH ENVIRONMENT\n" + std::string(kEnvironment);
  page += ".SH EXAMPLES\n" + std::string(kExamples);
  page += ".SH \"SEE ALSO\"\n.BR yt\\-dlp (1),\n.BR ffmpeg (1)\n";
  return page;
}

}  // namespace tunecrate::manual
