#!/usr/bin/python3
"""Prints the ID3 tags of an MP3 file as JSON, read by mutagen (an ID3
reader independent of the one that wrote them), plus a few facts read from
the raw bytes that mutagen hides: the header's version bytes, whether every
frame's first string starts with a UTF-16 byte-order mark, and whether an
ID3v1 or APE tag is left in the file.

With --fields, prints the tag of an M4A file (MP4 atoms) or an Ogg Opus file
(Vorbis comments) instead: {"format": "mp4" or "opus", "fields": {KEY:
[texts]}, "covers": [{"mime", "type", "desc", "data_b64"}], "length": seconds}.
MP4 keys are the atom names ("\u00a9nam", "trkn" as "N/COUNT", the free-form
"----:com.apple.iTunes:ISRC"); Vorbis keys are upper-cased, and the pictures
of METADATA_BLOCK_PICTURE are the covers.

Usage: read_tags.py [--fields] FILE   (run with /usr/bin/python3, which has mutagen)
"""
import base64
import json
import struct
import sys

from mutagen.id3 import ID3


def frame_json(frame):
    out = {"id": frame.FrameID}
    if hasattr(frame, "encoding"):
        out["encoding"] = int(frame.encoding)
    for name in ("lang", "desc", "mime", "format"):
        if hasattr(frame, name):
            out[name] = getattr(frame, name)
    if hasattr(frame, "type"):
        out["type"] = int(frame.type)
    if frame.FrameID == "SYLT":
        out["text"] = [[text, time] for text, time in frame.text]
    elif frame.FrameID == "APIC":
        out["data_b64"] = base64.b64encode(frame.data).decode("ascii")
    elif hasattr(frame, "text"):
        text = frame.text
        out["text"] = list(text) if isinstance(text, list) else text
    return out


def first_string_offset(frame_id, data):
    """Where the first encoded string of a frame's data starts."""
    if frame_id == "APIC":
        mime_end = data.index(b"\0", 1)
        return mime_end + 2  # the MIME NUL, then the picture type byte
    if frame_id in ("COMM", "USLT"):
        return 4  # encoding, language
    if frame_id == "SYLT":
        return 6  # encoding, language, time stamp format, content type
    return 1  # text frames: the encoding byte


def raw_facts(path):
    with open(path, "rb") as f:
        blob = f.read()
    facts = {"header": list(blob[:5]), "frames": []}
    if blob[:3] == b"ID3" and blob[3] == 3:
        size = 0
        for b in blob[6:10]:
            size = (size << 7) | (b & 0x7F)
        pos, end = 10, 10 + size
        while pos + 10 <= end and blob[pos] != 0:
            frame_id = blob[pos:pos + 4].decode("latin1")
            (length,) = struct.unpack(">I", blob[pos + 4:pos + 8])
            data = blob[pos + 10:pos + 10 + length]
            start = first_string_offset(frame_id, data)
            facts["frames"].append({
                "id": frame_id,
                "encoding_byte": data[0],
                "first_string_bom": data[start:start + 2] in (b"\xff\xfe", b"\xfe\xff"),
            })
            pos += 10 + length
    facts["has_id3v1"] = len(blob) >= 128 and blob[-128:-125] == b"TAG"
    facts["has_ape"] = b"APETAGEX" in blob
    return facts


def mp4_fields(path):
    from mutagen.mp4 import MP4, MP4Cover
    audio = MP4(path)
    fields, covers = {}, []
    for key, values in (audio.tags or {}).items():
        if key == "covr":
            for cover in values:
                mime = "image/png" if cover.imageformat == MP4Cover.FORMAT_PNG else "image/jpeg"
                covers.append({"mime": mime, "type": 3, "desc": "",
                               "data_b64": base64.b64encode(bytes(cover)).decode("ascii")})
        elif key in ("trkn", "disk"):
            fields[key] = ["%d/%d" % pair for pair in values]
        else:
            fields[key] = [v.decode("utf-8") if isinstance(v, bytes) else str(v) for v in values]
    return {"format": "mp4", "fields": fields, "covers": covers, "length": audio.info.length}


def opus_fields(path):
    from mutagen.flac import Picture
    from mutagen.oggopus import OggOpus
    audio = OggOpus(path)
    fields, covers = {}, []
    for key, value in (audio.tags or []):
        key = key.upper()
        if key == "METADATA_BLOCK_PICTURE":
            picture = Picture(base64.b64decode(value))
            covers.append({"mime": picture.mime, "type": int(picture.type), "desc": picture.desc,
                           "data_b64": base64.b64encode(picture.data).decode("ascii")})
        else:
            fields.setdefault(key, []).append(value)
    return {"format": "opus", "fields": fields, "covers": covers, "length": audio.info.length}


def main():
    if sys.argv[1] == "--fields":
        path = sys.argv[2]
        with open(path, "rb") as f:
            head = f.read(4)
        print(json.dumps(opus_fields(path) if head == b"OggS" else mp4_fields(path)))
        return
    path = sys.argv[1]
    tags = ID3(path, translate=False)
    print(json.dumps({
        "version": list(tags.version),
        "frames": [frame_json(frame) for frame in tags.values()],
        "raw": raw_facts(path),
    }))


if __name__ == "__main__":
    main()
