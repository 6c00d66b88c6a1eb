# Runs a Python yt-dlp for tunecrate: sets yt-dlp up (options, extractors,
# cookie jar, connections) before it reads any URL, so that none of that work
# waits inside youtube_lock. Built into tunecrate as a generated header and
# run with `python3 -c`:
#
#   python3 -c DRIVER once   PID PROGRAM OPTIONS...   one URL, one line on standard input
#   python3 -c DRIVER worker PID PROGRAM OPTIONS...   one job after another, each a line
#                                                     "FOLDER URL", FOLDER's bytes in hexadecimal
#
# PID is tunecrate's process id: a driver whose parent is no longer that
# process (tunecrate was killed before the driver could ask to be ended with
# it) ends at once.
#
# Both write "Reading URLs from STDIN - EOF (Ctrl+D) to end:" on standard
# error once they are ready, as yt-dlp does when it waits for a batch file.
# A worker downloads each job's URL into the job's folder with the options of
# its command line and ends each job with the line
# "[tunecrate-done] EXIT_CODE" on standard error and then on standard output,
# so that the reader of both streams knows it has seen the whole of the job's
# output on each. It ends at the end of its input. Should the set-up not work
# with this yt-dlp version, "once" falls back on yt-dlp's own main with the
# URL, and "worker" ends with status 3 before it is ready (tunecrate then runs
# one yt-dlp per URL).
#
# yt-dlp's modules are those its program would run: the interpreter's own, or
# those inside the program when it is a zip application (as yt-dlp's own
# release file is). The working directory is dropped from the module path
# first: a "yt_dlp" there must not be imported. The driver ends when tunecrate
# does, even when tunecrate is killed and cannot end it (SIGKILL), and its
# FFmpeg with it: a transfer or conversion nobody waits for stops.
#
# The yt-dlp internals it relies on (present from 2023.03.04 on):
#   yt_dlp.parse_options(args) -> .options.ffmpeg_location, .ydl_opts
#   yt_dlp.postprocessor.ffmpeg.FFmpegPostProcessor._ffmpeg_location (a context variable),
#       .get_versions_and_features(downloader) (kept for the process)
#   yt_dlp.YoutubeDL: ._ies, .get_info_extractor(name), .download(urls),
#       .params['paths'] (the --paths dictionary, read at every download),
#       ._download_retcode (the exit code download() returns; it only ever goes up)
#   yt_dlp.utils.setproctitle (optional), yt_dlp.utils.DownloadError, yt_dlp.cookies
#   yt_dlp.main(argv)
#   yt_dlp.options.create_parser() -> .has_option(name)
import os, sys
sys.path[:] = [p for p in sys.path if p not in ('', '.')]
mode, parent, program, args = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
import zipfile
if zipfile.is_zipfile(program):
    sys.path.insert(0, program)
try:
    import ctypes, signal
    # Its FFmpeg is in its process group: the signal ends them both.
    signal.signal(signal.SIGTERM, lambda signum, frame: os.killpg(0, signal.SIGKILL))
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
except Exception:
    pass
# The death signal only comes for a parent that ends after it was asked for.
if os.getppid() != parent:
    sys.exit(1)
ydl = None


def without_js_runtimes(args):
    """The options with tunecrate's "--js-runtimes RUNTIME:PATH" (the first)
    left out when this yt-dlp does not know the option (before 2025.11.12),
    which it would refuse as a whole."""
    if '--js-runtimes' not in args:
        return args
    try:
        import yt_dlp.options
        if yt_dlp.options.create_parser().has_option('--js-runtimes'):
            return args
    except Exception:
        pass
    at = args.index('--js-runtimes')
    return args[:at] + args[at + 2:]


try:
    import yt_dlp
    args = without_js_runtimes(args)
    from yt_dlp.postprocessor.ffmpeg import FFmpegPostProcessor
    getattr(yt_dlp.utils, 'setproctitle', lambda title: None)('yt-dlp')
    parsed = yt_dlp.parse_options(args)
    if parsed.options.ffmpeg_location:
        FFmpegPostProcessor._ffmpeg_location.set(parsed.options.ffmpeg_location)
    ydl = yt_dlp.YoutubeDL(parsed.ydl_opts)
    for ie in list(ydl._ies.values()):
        ie.suitable('https://www.youtube.com/watch?v=0')
    ydl.get_info_extractor('Generic')
    import yt_dlp.cookies
except Exception as error:
    sys.stderr.write('tunecrate: yt-dlp set-up in advance failed: %r\n' % (error,))
    ydl = None


def probe_ffmpeg():
    """FFmpeg's and FFprobe's versions and features, which yt-dlp finds out
    (two program runs, most of a second) before its first conversion and
    keeps for the process; found out here while the first URL downloads."""
    try:
        FFmpegPostProcessor.get_versions_and_features(ydl)
    except Exception:
        pass  # the conversion finds out again, and says what is wrong


def ready():
    """Tells tunecrate that a URL may come, and meanwhile probes FFmpeg."""
    sys.stderr.write('Reading URLs from STDIN - EOF (Ctrl+D) to end:\n')
    sys.stderr.flush()
    if ydl is not None:
        import threading
        threading.Thread(target=probe_ffmpeg, daemon=True).start()


def download(url):
    """yt-dlp's exit code for one URL."""
    ydl._download_retcode = 0
    try:
        return ydl.download([url])
    except yt_dlp.utils.DownloadError:
        return 1


if mode == 'worker':
    if ydl is None:
        sys.exit(3)
    import traceback
    ready()
    for line in sys.stdin:
        code = 1
        try:
            folder, url = line.rstrip('\n').split(' ', 1)
            folder = os.fsdecode(bytes.fromhex(folder))
            ydl.params['paths'] = {'home': folder, 'temp': folder}
            code = download(url)
        except Exception:
            # A failure yt-dlp does not handle fails this job alone, as it
            # would have failed a yt-dlp run for this URL.
            traceback.print_exc()
        sys.stdout.flush()
        sys.stderr.write('[tunecrate-done] %d\n' % code)
        sys.stderr.flush()
        sys.stdout.write('[tunecrate-done] %d\n' % code)
        sys.stdout.flush()
    sys.exit(0)

ready()
url = sys.stdin.readline().rstrip('\n')
if ydl is None:
    if 'yt_dlp' not in sys.modules:
        sys.exit(1)  # cannot be imported: the line above says why
    yt_dlp.main(args + ['--', url])
sys.exit(download(url))
