"""The section of one benchmark in bench/RESULTS.md, written in place.

put_section(name, body) puts `body` between "<!-- NAME: begin -->" and
"<!-- NAME: end -->", in place of the section's last version, or at the end
of the file when it has none yet. The shell benchmarks' report scripts
import it (they run from the project's root)."""
import re

RESULTS = "bench/RESULTS.md"


def put_section(name, body, results=RESULTS):
    begin, end = f"<!-- {name}: begin -->", f"<!-- {name}: end -->"
    section = f"{begin}\n{body.strip(chr(10))}\n{end}"
    with open(results, encoding="utf-8") as f:
        old = f.read()
    if begin in old:
        new = re.sub(re.escape(begin) + ".*?" + re.escape(end), lambda m: section, old, flags=re.S)
    else:
        new = old.rstrip("\n") + "\n\n" + section + "\n"
    with open(results, "w", encoding="utf-8") as f:
        f.write(new)


def run_facts(ytdlp):
    """(the time now, "2026-12-18 06:21 UTC"; yt-dlp's version; FFmpeg's
    "ffmpeg version X" line) for a report's heading."""
    import datetime
    import subprocess

    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    version = subprocess.run([ytdlp, "--version"], capture_output=True, text=True).stdout.strip()
    ffmpeg = subprocess.run(["ffmpeg", "-version"], capture_output=True, text=True).stdout.split("\n")[0]
    return now, version, ffmpeg.split(" Copyright")[0]
