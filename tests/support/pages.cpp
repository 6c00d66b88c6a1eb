#include "support/pages.hpp"

namespace tunecrate::testing {

std::string html_page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title + "</title></head>\n<body>\n" + body +
         "\n</body></html>\n";
}

const char* const kServerErrorPage =
    "<!DOCTYPE html><html><head><title>500 Internal Server Error</title></head><body><h1>Internal Server "
    "Error</h1><p>The server encountered an internal error and was unable to complete your request.</p></body></html>";

Json spotify_token(const std::string& token, std::optional<long long> expiry_ms) {
  Json answer = {{"clientId", "d8a5"}, {"accessToken", token}, {"isAnonymous", true}};
  if (expiry_ms) answer["accessTokenExpirationTimestampMs"] = *expiry_ms;
  return answer;
}

Json youtube_video(const std::string& id, const std::string& title, const std::string& channel,
                   const std::string& length, const std::optional<std::string>& views) {
  Json video = {{"videoId", id},
                {"title", {{"runs", Json::array({{{"text", title}}})}}},
                {"ownerText", {{"runs", Json::array({{{"text", channel}}})}}},
                {"lengthText", {{"simpleText", length}}}};
  if (views) video["viewCountText"] = {{"simpleText", *views}};
  return {{"videoRenderer", video}};
}

Json youtube_results_data(const std::vector<Json>& entries) {
  Json data;
  data["contents"]["twoColumnSearchResultsRenderer"]["primaryContents"]["sectionListRenderer"]["contents"] =
      Json::array({{{"itemSectionRenderer", {{"contents", entries}}}}});
  return data;
}

std::string youtube_results_page_with_data(const std::string& data_text) {
  // As the site writes it: a nonce on the script, the data assigned to a var.
  return html_page("results", "<script nonce=\"x\">var ytInitialData = " + data_text + ";</script>");
}

std::string youtube_results_page(const std::vector<Json>& entries) {
  return youtube_results_page_with_data(dump_json(youtube_results_data(entries)));
}

Json audio_object(const std::string& name, const std::optional<std::string>& author, int seconds,
                  const std::string& content_url, const std::optional<std::string>& upload_date) {
  Json ld = {{"@context", "https://schema.org"},
             {"@type", "AudioObject"},
             {"name", name},
             {"duration", "PT" + std::to_string(seconds) + "S"},
             {"contentUrl", content_url},
             {"encodingFormat", "audio/webm"}};
  if (author) ld["author"] = {{"@type", "Person"}, {"name", *author}};
  if (upload_date) ld["uploadDate"] = *upload_date;
  return ld;
}

std::string watch_page(const std::string& title, const std::string& json_ld) {
  return html_page(title, "<script type=\"application/ld+json\">" + json_ld + "</script>");
}

std::string musixmatch_search_script(const std::string& props_text) {
  return "<script>var __mxmProps = " + props_text + ";</script>";
}

std::string musixmatch_lyrics_script(const std::string& state_text) {
  return "<script>var __mxmState = " + state_text + ";</script>";
}

std::string deezer_song_script(const std::string& state_text) {
  return "<script>window.__DZR_APP_STATE__ = " + state_text + ";</script>";
}

}  // namespace tunecrate::testing
