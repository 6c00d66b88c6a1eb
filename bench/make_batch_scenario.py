#!/usr/bin/env python3
"""Writes a test-server scenario for a batch of N songs into a folder.

Every song gets an answer from each service: a Spotify search result (one
token for all), an iTunes result, a Musixmatch search page and lyrics page,
a Deezer search result and its song page, a YouTube results page (the song's
video and a decoy), a watch page and its audio. Covers of any path get one
JPEG. Every service waits --delay-ms before each answer; the audio is sent
at --bytes-per-second.

The audio (one WebM/Opus file shared by every video, or with --stream m4a
one M4A/AAC file) and the cover are made with ffmpeg here, not kept in the
repository.

    bench/make_batch_scenario.py OUT_DIR [--songs 20] [--delay-ms 80]
        [--bytes-per-second 200000] [--audio-seconds 20]
        [--stream webm|m4a] [--audio-bitrate 48k] [--noise]

Writes OUT_DIR/scenario.json, OUT_DIR/audio.webm (or .m4a), OUT_DIR/cover.jpg and
OUT_DIR/songs.txt (one query per line, "title -- artist"); prints the audio
size in bytes.
"""
import argparse
import json
import os
import subprocess
import sys

SERVICES = ["spotify-token", "spotify-api", "itunes", "musixmatch", "deezer-api", "youtube", "lrclib", "media"]

ADJECTIVES = ["Amber", "Brass", "Cobalt", "Dusty", "Ember", "Frosted", "Gilded", "Hollow", "Ivory", "Jade",
              "Kindred", "Lunar", "Marble", "Neon", "Opal", "Pewter", "Quiet", "Russet", "Silver", "Timber",
              "Umber", "Velvet", "Woven", "Xenial", "Yellow", "Zinc"]
NOUNS = ["Lantern", "Meadow", "Harbor", "Compass", "Orchard", "Quarry", "Rafters", "Sparrow", "Tundra",
         "Umbrella", "Valley", "Willow", "Yonder", "Zephyr", "Anchor", "Beacon", "Cinder", "Dune", "Estuary",
         "Falcon", "Glacier", "Heron", "Island", "Juniper", "Kestrel", "Lagoon"]
BANDS = ["Aldermen", "Corvids", "Drifters", "Foxgloves", "Gardeners", "Hatters", "Inklings", "Jesters",
         "Keepers", "Lamplighters", "Millers", "Navigators", "Oarsmen", "Pilgrims", "Quillers", "Rovers",
         "Sailmakers", "Tinkers", "Voyagers", "Weavers", "Yeomen", "Zealots", "Bellringers", "Cartographers",
         "Dreamers", "Engravers"]


def song(i):
    title = f"{ADJECTIVES[i % 26]} {NOUNS[(i * 7 + 3) % 26]}"
    artist = f"The {BANDS[(i * 11 + 5) % 26]}"
    if i >= 26:
        title += f" {i}"
    return title, artist


def slug(text):
    return "-".join(text.split())


def duration_text(seconds):
    return f"{seconds // 60}:{seconds % 60:02d}"


def routes_for(i, title, artist, seconds, bytes_per_second):
    n = i + 1
    isrc = f"QZBEN{2400000 + n:07d}"
    album = f"{title} (Single)"
    date = f"2021-{(i % 12) + 1:02d}-{(i % 27) + 1:02d}"
    lyrics = f"{title}, line one\n{title}, line two\n"
    routes = []

    spotify_track = {
        "name": title, "artists": [{"name": artist}], "duration_ms": seconds * 1000,
        "album": {"name": album, "images": [{"url": f"{{{{media}}}}/cover/sp-{n}.jpg", "width": 640, "height": 640}]},
        "external_ids": {"isrc": isrc},
    }
    routes.append({"service": "spotify-api", "path": "/v1/search", "params": {"q": f"track:{title} artist:"},
                   "body": json.dumps({"tracks": {"items": [spotify_track]}})})

    itunes_entry = {
        "trackName": title, "artistName": artist, "collectionName": album, "trackTimeMillis": seconds * 1000,
        "country": "USA", "primaryGenreName": "Pop", "trackNumber": 1, "trackCount": 1,
        "releaseDate": f"{date}T12:00:00Z", "artworkUrl100": f"{{{{media}}}}/cover/it-{n}/100x100bb.jpg",
    }
    routes.append({"service": "itunes", "path": "/search", "params": {"term": f"^{title} "},
                   "body": json.dumps({"resultCount": 1, "results": [itunes_entry]})})

    vanity = f"{slug(artist)}/{slug(title)}"
    # Compact, in the site's key order: a one-track list ends with the
    # track's images and "length":1.
    props = {"pageProps": {"data": {"tracks": {"0": {
        "attributes": {"track_name": title, "artist_name": artist, "commontrack_vanity_id": vanity},
        "id": f"track:{n}", "type": "track",
        "images": [{"size": 100, "url": f"{{{{media}}}}/cover/mx-{n}-100.jpg"}], "length": 1}}}}}
    props_text = json.dumps(props, separators=(",", ":"))
    routes.append({"service": "musixmatch", "path": f"/search/{title} {artist}/tracks",
                   "content_type": "text/html; charset=utf-8",
                   "body": f"<html><body><script>var __mxmProps = {props_text};</script></body></html>"})
    state = {"page": {
        "track": {"name": title, "artistName": artist, "albumName": album, "length": seconds,
                  "albumCoverart500x500": f"{{{{media}}}}/cover/mx-{n}-500.jpg",
                  "primaryGenres": [{"name": "Pop"}], "firstReleaseDate": f"{date}T00:00:00Z"},
        "lyrics": {"lyrics": {"body": lyrics, "language": "en"}}}}
    routes.append({"service": "musixmatch", "path": f"/lyrics/{vanity}", "content_type": "text/html; charset=utf-8",
                   "body": f"<html><body><script>var __mxmState = {json.dumps(state)};</script></body></html>"})

    deezer_id = 9000 + n
    deezer_result = {
        "id": deezer_id, "title": title, "duration": seconds, "link": f"{{{{media}}}}/deezer/track/{deezer_id}",
        "artist": {"name": artist},
        "album": {"title": album, "cover_xl": f"{{{{media}}}}/cover/dz-{n}/1000x1000-000000-80-0-0.jpg"},
    }
    routes.append({"service": "deezer-api", "path": "/search/track", "params": {"q": f'title:"{title}"'},
                   "body": json.dumps({"data": [deezer_result], "total": 1})})
    app_state = {
        "DATA": {"SNG_TITLE": title, "ARTISTS": [{"ART_NAME": artist}], "ALB_TITLE": album, "DURATION": seconds,
                 "ISRC": isrc, "TRACK_NUMBER": 1, "PHYSICAL_RELEASE_DATE": date,
                 "SNG_CONTRIBUTORS": {"main_artist": [artist], "composer": [f"{artist} Writer"]},
                 "COPYRIGHT": f"\u00a9 2021 {artist}"},
        "LYRICS": {"LYRICS_SYNC_JSON": [{"line": f"{title}, line one", "milliseconds": 1000},
                                        {"line": f"{title}, line two", "milliseconds": 5000}]},
    }
    routes.append({"service": "media", "path": f"/deezer/track/{deezer_id}",
                   "content_type": "text/html; charset=utf-8",
                   "body": f"<html><body><script>window.__DZR_APP_STATE__ = {json.dumps(app_state)};</script>"
                           "</body></html>"})

    def video(video_id, video_title, channel, views):
        return {"videoRenderer": {
            "videoId": video_id, "title": {"runs": [{"text": video_title}]},
            "ownerText": {"runs": [{"text": channel}]},
            "thumbnail": {"thumbnails": [{"url": f"{{{{media}}}}/cover/yt-{video_id}.jpg", "width": 480}]},
            "lengthText": {"simpleText": duration_text(seconds)}, "viewCountText": {"simpleText": views}}}
    data = {"contents": {"twoColumnSearchResultsRenderer": {"primaryContents": {"sectionListRenderer": {
        "contents": [{"itemSectionRenderer": {"contents": [
            video(f"song-{n}", f"{artist} - {title}", artist, "1,234,567 views"),
            video(f"decoy-{n}", f"{title} (piano cover)", "Cover Corner", "2,345 views"),
        ]}}]}}}}}
    routes.append({"service": "youtube", "path": "/results", "params": {"search_query": f"^{title} "},
                   "content_type": "text/html; charset=utf-8",
                   "body": f"<html><body><script>var ytInitialData = {json.dumps(data)};</script></body></html>"})
    return routes


def watch_routes(songs, seconds, bytes_per_second, stream="webm"):
    routes = []
    for i, (title, artist) in enumerate(songs):
        for video_id in (f"song-{i + 1}", f"decoy-{i + 1}"):
            ld = {"@context": "https://schema.org", "@type": "AudioObject", "name": f"{artist} - {title}",
                  "author": {"@type": "Person", "name": artist}, "duration": f"PT{seconds}S",
                  "uploadDate": "2021-05-01", "thumbnailUrl": f"{{{{media}}}}/cover/yt-{video_id}.jpg",
                  "contentUrl": f"{{{{youtube}}}}/audio/{video_id}.{stream}",
                  "encodingFormat": STREAM_TYPES[stream]}
            routes.append({"service": "youtube", "path": "/watch", "params": {"v": f"^{video_id}$"},
                           "content_type": "text/html; charset=utf-8",
                           "body": f'<!DOCTYPE html><html><head><title>{title}</title>'
                                   f'<script type="application/ld+json">{json.dumps(ld)}</script>'
                                   '</head><body></body></html>'})
    routes.append({"service": "youtube", "path": r"/audio/.*\." + stream, "content_type": STREAM_TYPES[stream],
                   "body_file": "audio." + stream, "bytes_per_second": bytes_per_second})
    return routes


# The streams a video may offer, as YouTube's come: Opus in WebM, AAC in M4A.
STREAM_TYPES = {"webm": "audio/webm", "m4a": "audio/mp4"}
STREAM_CODECS = {"webm": "libopus", "m4a": "aac"}


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out_dir")
    parser.add_argument("--songs", type=int, default=20)
    parser.add_argument("--delay-ms", type=int, default=80)
    parser.add_argument("--bytes-per-second", type=int, default=200000)
    parser.add_argument("--audio-seconds", type=int, default=20)
    parser.add_argument("--stream", choices=sorted(STREAM_TYPES), default="webm",
                        help="the videos' audio: Opus in WebM (default) or AAC in M4A")
    parser.add_argument("--audio-bitrate", default="48k")
    parser.add_argument("--noise", action="store_true",
                        help="pink noise instead of a sine tone: a signal no encoder can make small")
    args = parser.parse_args()

    os.makedirs(args.out_dir, exist_ok=True)
    audio = os.path.join(args.out_dir, "audio." + args.stream)
    if args.noise:
        signal = ["-f", "lavfi", "-i", f"anoisesrc=color=pink:amplitude=0.3:duration={args.audio_seconds}",
                  "-ac", "2"]
    else:
        signal = ["-f", "lavfi", "-i", f"sine=frequency=440:duration={args.audio_seconds}"]
    ffmpeg(*signal, "-c:a", STREAM_CODECS[args.stream], "-b:a", args.audio_bitrate, audio)
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=600x600:rate=1", "-frames:v", "1", "-q:v", "4",
           os.path.join(args.out_dir, "cover.jpg"))

    songs = [song(i) for i in range(args.songs)]
    routes = [{"service": "spotify-token", "path": "/get_access_token",
               "body": json.dumps({"accessToken": "bench-token", "accessTokenExpirationTimestampMs": 4102444800000,
                                   "isAnonymous": True})}]
    for i, (title, artist) in enumerate(songs):
        routes += routes_for(i, title, artist, args.audio_seconds, args.bytes_per_second)
    routes += watch_routes(songs, args.audio_seconds, args.bytes_per_second, args.stream)
    routes.append({"service": "media", "path": "/cover/.*", "content_type": "image/jpeg", "body_file": "cover.jpg"})

    scenario = {"delays_ms": {name: args.delay_ms for name in SERVICES}, "routes": routes}
    with open(os.path.join(args.out_dir, "scenario.json"), "w", encoding="utf-8") as out:
        json.dump(scenario, out, indent=1)
    with open(os.path.join(args.out_dir, "songs.txt"), "w", encoding="utf-8") as out:
        for title, artist in songs:
            out.write(f"{title} -- {artist}\n")
    print(os.path.getsize(audio))


if __name__ == "__main__":
    sys.exit(main())
