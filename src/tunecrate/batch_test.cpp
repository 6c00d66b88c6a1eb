#include "tunecrate/batch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "tunecrate/providers/youtube.hpp"

namespace tunecrate {
namespace {

namespace fs = std::filesystem;

// Slots without a network: each song's catalogue record and video are made
// of its title, its audio is a file named after it, and its loudness is
// `levels`' (a title that is not there cannot be measured; "Fails" fails
// its download).
PipelineSlots album_slots(const std::map<std::string, double>& levels) {
  PipelineSlots slots;
  slots.searches = {
      {"spotify",
       [](const std::string& title, const std::optional<std::string>&, const std::optional<std::string>&) {
         SongFields fields;
         fields.title = title;
         fields.artists = {"A"};
         return SongList{std::make_shared<Song>(std::move(fields))};
       }},
      {"youtube", [](const std::string& title, const std::optional<std::string>&, const std::optional<std::string>&) {
         YoutubeVideo video;
         video.id = "id-" + title;
         SongFields fields;
         fields.title = title;
         return SongList{std::make_shared<YoutubeSong>(std::move(fields), std::move(video))};
       }}};
  slots.order_results = [](const std::string& provider, const SongList&, const Results& results) {
    return results.at(provider);
  };
  slots.download = [](const std::string& url, const fs::path& folder) {
    const std::string title = url.substr(url.find("id-") + 3);
    if (title == "Fails") throw std::runtime_error("no audio");
    std::ofstream(folder / (title + ".mp3")) << "audio";
    return std::pair<std::string, SongPtr>{title + ".mp3", nullptr};
  };
  slots.finish = [](Results&, const std::string& filename, const SongPtr&, const SongFolders& folders,
                    const std::optional<loudness::Loudness>&) {
    fs::rename(folders.work / filename, folders.destination / ("A - " + filename));
    return FinishedFiles("A - " + filename);
  };
  slots.measure = [levels](const fs::path& file) {
    auto it = levels.find(file.stem().string());
    if (it == levels.end()) throw loudness::MeasureError("cannot be measured");
    return loudness::Loudness{it->second, -1.0};
  };
  return slots;
}

// After the batch, each album link whose every song was downloaded and
// measured is handed over with its files in the album's order; a playlist,
// an album with a song unmeasured or failed, and an album whose link was
// read only in part are not.
TEST(BatchAlbums, OnlyWholeAlbumsAreHandedOverAfterTheSongs) {
  const fs::path destination = fs::temp_directory_path() / ("tunecrate-albums-" + std::to_string(::getpid()));
  fs::remove_all(destination);
  fs::create_directories(destination);
  auto collection = [](collections::Kind kind, const std::string& id) {
    return std::make_shared<const collections::Collection>(
        collections::Collection{{collections::Catalog::Deezer, kind, id, std::nullopt}, ""});
  };
  const auto whole = collection(collections::Kind::Album, "1");
  const auto playlist = collection(collections::Kind::Playlist, "2");
  const auto unmeasured = collection(collections::Kind::Album, "3");
  const auto failed = collection(collections::Kind::Album, "4");
  const auto in_part = collection(collections::Kind::Album, "5");
  auto request = [](const std::string& title, const std::shared_ptr<const collections::Collection>& from) {
    ParsedQuery query;
    query.song = title;
    return collections::SongRequest{title, query, nullptr, from};
  };
  const std::vector<collections::SongRequest> songs = {
      request("One", whole),
      request("P1", playlist),
      request("U1", unmeasured),
      request("U2", unmeasured),
      request("F1", failed),
      request("Fails", failed),
      request("Two", whole),
      request("H1", in_part),
      collections::SongRequest{"deezer:album:5", std::nullopt,
                               std::make_exception_ptr(collections::ReadError("page 2 failed")), nullptr},
  };
  BatchOptions options;
  options.song.destination = destination;
  std::vector<std::vector<fs::path>> albums;
  std::vector<std::vector<loudness::Loudness>> levels;
  options.on_album = [&](const std::vector<fs::path>& files, const std::vector<loudness::Loudness>& tracks) {
    albums.push_back(files);
    levels.push_back(tracks);
  };
  ::testing::internal::CaptureStderr();
  tunecrate::main(songs, 3, options,
                  album_slots({{"One", -10}, {"Two", -20}, {"P1", -9}, {"U1", -9}, {"F1", -9}, {"H1", -9}}));
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(albums.size(), 1u);
  EXPECT_EQ(albums[0], (std::vector<fs::path>{destination / "A - One.mp3", destination / "A - Two.mp3"}));
  EXPECT_EQ(levels[0], (std::vector<loudness::Loudness>{{-10, -1.0}, {-20, -1.0}}));
  fs::remove_all(destination);
}

}  // namespace
}  // namespace tunecrate
