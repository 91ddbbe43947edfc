"""The voice stack's reads of what comes from outside: key files and audio paths that are no
regular file, replies whose bodies are huge or never end, a Retry-After past the clock's range,
and file names that hold quotes or control bytes.

The hostile reads run in a fresh interpreter: read the way they once were, a FIFO blocked a
call inside native code for good and /dev/zero read until memory ran out, which no test could
survive in its own process. A watchdog there ends a call that hangs."""
import asyncio
import faulthandler
import json
import os
import resource
import subprocess
import sys
import time

import pytest

import _native_probe
import _speech_probe as probe
from speech_loopback import HttpLoopback, Streamed, repeated

stt = probe.native.stt
tts = _native_probe.native.tts

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE = os.path.splitext(os.path.basename(__file__))[0]
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
MiB = 1 << 20


def in_child(scenario, *args, timeout=300):
    """What `scenario(*args)` of this module returns, run in a fresh interpreter."""
    code = ("import sys, asyncio, json; sys.path.insert(0, %r); import %s as t; "
            "print(json.dumps(asyncio.run(getattr(t, sys.argv[1])(*sys.argv[2:]))))" % (HERE, MODULE))
    out = subprocess.run([sys.executable, "-c", code, scenario, *args], capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, out.stderr[-6000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


async def timed(make_call, watchdog):
    """(seconds, error text or None) of one call, counted from the call itself: the awaitable
    is made inside the clock, since a call could block before it even had one."""
    faulthandler.dump_traceback_later(watchdog, exit=True)
    start = time.monotonic()
    try:
        await make_call()
        error = None
    except Exception as e:  # noqa: BLE001 - every failure's text is what is compared
        error = str(e)
    took = time.monotonic() - start
    faulthandler.cancel_dump_traceback_later()
    return took, error


def hostile_paths(folder):
    """A FIFO nobody writes to, the read end of a pipe whose writer stays open (named as
    /dev/fd/N, as /dev/stdin would be), and /dev/zero."""
    fifo = os.path.join(folder, "fifo.wav")
    os.mkfifo(fifo)
    read_end, _write_end = os.pipe()
    hostile_paths.kept = _write_end
    return [("fifo", fifo), ("pipe", "/dev/fd/%d" % read_end), ("zero", "/dev/zero")]


def someone_reads(fifo):
    """Whether any thread still has the FIFO open for reading (or waits in the open)."""
    try:
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return False  # ENXIO: no reader
    os.close(fd)
    return True


def hi():
    return tts.tts_request("hi", tts.voice_library("alloy"))


# ---------------------------------------------------------------------------------------
# Key files and audio paths that are no regular file


def key_calls(key):
    """Every kind of call that resolves a key, from the public factories: none gets as far as
    the network."""
    wav = stt.audio_bytes(b"RIFF----WAVE", "wav")
    return [
        ("openai transcribe", lambda: stt.stt_openai(key).transcribe(wav)),
        ("deepgram transcribe", lambda: stt.stt_deepgram(key).transcribe(wav)),
        ("assemblyai transcribe", lambda: stt.stt_assemblyai(key).transcribe(wav)),
        ("deepgram open_stream", lambda: stt.stt_deepgram(key).open_stream(format="wav")),
        ("assemblyai open_stream", lambda: stt.stt_assemblyai(key).open_stream(format="wav")),
        ("openai synthesize", lambda: probe.native.tts.tts_openai(key).synthesize(
            probe.native.tts.tts_request("hi", probe.native.tts.voice_library("alloy")))),
        ("elevenlabs synthesize", lambda: probe.native.tts.tts_elevenlabs(key).synthesize(
            probe.native.tts.tts_request("hi", probe.native.tts.voice_library("alloy")))),
        ("gemini open_realtime", lambda: probe.native.tts.tts_gemini_live(key).open_realtime()),
        ("openai open_realtime", lambda: probe.native.tts.tts_openai_realtime(key).open_realtime()),
        ("elevenlabs open_realtime", lambda: probe.native.tts.tts_elevenlabs(key, agent_id="agent").open_realtime()),
    ]


async def key_file_scenario(folder):
    rows = []
    paths = hostile_paths(folder)
    for what, path in paths:
        for call, make in key_calls("file:" + path):
            rows.append([what, call, *await timed(make, watchdog=3)])
    return {"rows": rows, "stuck": someone_reads(paths[0][1])}


def test_a_key_file_that_is_no_regular_file_fails_every_call_at_once(tmp_path):
    got = in_child("key_file_scenario", str(tmp_path))
    assert len(got["rows"]) == 30
    for what, call, took, error in got["rows"]:
        assert error == "authentication failed", (what, call)
        assert took < 1.0, (what, call, took)
    assert not got["stuck"]


def audio_calls(path, url):
    audio = stt.audio_file(path)
    return [
        ("openai", lambda: probe.at_loopback(stt.stt_openai("k"), url("/v1/")).transcribe(audio), "io: "),
        ("deepgram", lambda: probe.at_loopback(stt.stt_deepgram("k"), url("/v1/")).transcribe(audio), "io: "),
        ("assemblyai", lambda: probe.at_loopback(stt.stt_assemblyai("k"), url("/v2/")).transcribe(audio), "io: "),
        ("harness", lambda: probe.native.stt_harness.SttHarness(
            probe.native.stt_harness.SttHarnessSpec("h"), stt.mock_speech_to_text(), audio).run(), "stt error: io: "),
    ]


async def audio_path_scenario(folder):
    http = HttpLoopback()
    rows = []
    paths = hostile_paths(folder)
    # More calls than the blocking pool has threads: a thread stuck in one would hold up the next.
    for _ in range(3):
        for what, path in paths:
            for call, make, prefix in audio_calls(path, http.url):
                took, error = await timed(make, watchdog=3)
                rows.append([what, call, took, error == prefix + path + ": not a regular file", error])
    # A file behind a link is still read.
    clip = os.path.join(folder, "clip.wav")
    with open(clip, "wb") as f:
        f.write(b"RIFF-bytes")
    os.symlink(clip, os.path.join(folder, "link.wav"))
    http.push(200, {"text": "through the link"})
    linked = await probe.at_loopback(stt.stt_openai("k"), http.url("/v1/")).transcribe(
        stt.audio_file(os.path.join(folder, "link.wav")))
    sent = http.requests[-1].form()[0]
    http.close()
    return {"rows": rows, "stuck": someone_reads(paths[0][1]), "requests": len(http.requests) - 1,
            "linked": [linked.text, sent[1], sent[3].decode()]}


def test_an_audio_path_that_is_no_regular_file_is_refused_at_once_naming_it(tmp_path):
    got = in_child("audio_path_scenario", str(tmp_path))
    assert len(got["rows"]) == 36
    for what, call, took, as_expected, error in got["rows"]:
        assert as_expected, (what, call, error)
        assert took < 1.0, (what, call, took)
    assert not got["stuck"]
    assert got["requests"] == 0
    assert got["linked"] == ["through the link", "link.wav", "RIFF-bytes"]


# ---------------------------------------------------------------------------------------
# Reply bodies


def services(url):
    """Each batch call over plain HTTP, and the Transport text its unreadable 2xx body gives."""
    wav = stt.audio_bytes(b"RIFF----WAVE", "wav")
    openai_stt = probe.at_loopback(stt.stt_openai("k"), url("/v1/"), backoff_ms=1)
    deepgram = probe.at_loopback(stt.stt_deepgram("k"), url("/v1/"), backoff_ms=1)
    assemblyai = probe.at_loopback(stt.stt_assemblyai("k"), url("/v2/"), backoff_ms=1)
    openai_tts = _native_probe.tts_remote("openai", url("/v1/"), "k")
    elevenlabs = _native_probe.tts_remote("elevenlabs", url("/v1/"), "k")
    return {
        "openai transcribe": (lambda: openai_stt.transcribe(wav), "openai parse"),
        "deepgram transcribe": (lambda: deepgram.transcribe(wav), "deepgram parse"),
        "assemblyai upload": (lambda: assemblyai.transcribe(wav), "assembly upload parse"),
        "openai synthesize": (lambda: openai_tts.synthesize(hi()), "openai read body"),
        "elevenlabs synthesize": (lambda: elevenlabs.synthesize(hi()), "11labs body"),
    }


def memory_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


async def reply_body_scenario():
    http = HttpLoopback()
    calls = services(http.url)
    # Every runtime and its threads are up before the measure starts.
    for name, (make, _) in calls.items():
        http.push(200, b"{}" if "synthesize" in name else {"upload_url": "u", "text": "", "results": {"channels": []}})
        try:
            await make()
        except RuntimeError:
            pass  # the AssemblyAI job goes on to a create request that meets a 404
    if not SANITIZED:
        # Far more than a bounded read needs: an unbounded one fails here instead of taking
        # the machine's memory.
        limit = memory_kib("VmSize") * 1024 + 1536 * MiB
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    baseline = memory_kib("VmRSS")
    big = b"x" * MiB
    replies = [("declared 1 GiB", name, lambda: (200, Streamed(repeated(big, 1 << 30), length=1 << 30)))
               for name in calls]
    replies += [("endless", name, lambda: (200, Streamed(repeated(big)))) for name in ("openai transcribe",
                                                                                        "openai synthesize")]
    replies += [("error of 1 GiB", name, lambda: (503, Streamed(repeated(b"e" * MiB, 1 << 30), length=1 << 30)))
                for name in calls]
    replies += [("endless slow error", name, lambda: (503, Streamed(repeated(b"d" * 4096, pause=0.01))))
                for name in calls]
    replies += [("endless refusal", "openai synthesize", lambda: (401, Streamed(repeated(b"r" * 4096, pause=0.01))))]
    rows = []
    for kind, name, reply in replies:
        http.requests.clear()
        http.handler = lambda ex, reply=reply: reply()
        took, error = await timed(calls[name][0], watchdog=60)
        rows.append([kind, name, calls[name][1], took, len(http.requests), error[:200] if error else None,
                     len(error or "")])
    http.close()
    return {"rows": rows, "growth_mib": (memory_kib("VmHWM") - baseline) / 1024}


def test_reply_bodies_are_bounded_however_large_or_endless():
    got = in_child("reply_body_scenario")
    too_large = "the response body is larger than 268435456 bytes"
    for kind, name, read_error, took, requests, error, length in got["rows"]:
        where = (kind, name)
        if kind in ("declared 1 GiB", "endless"):
            # Unreadable, so retried as the policy says: three attempts.
            assert error == "transport error: %s: %s" % (read_error, too_large), where
            assert requests == 3, where
        elif kind == "endless refusal":
            assert (error, requests) == ("authentication failed", 1), where
            assert took < 5, where
        else:
            # Cut at 64 KiB and still retried as a 5xx.
            letter = "e" if kind == "error of 1 GiB" else "d"
            prefix = "backend rejected request (503): "
            assert error == prefix + letter * (200 - len(prefix)), where
            assert length == len(prefix) + 64 * 1024, where
            assert requests == 3, where
            assert took < 10, where  # not at the 120 s limit of a request
    if not SANITIZED:  # its quarantine of freed memory makes resident size meaningless
        assert got["growth_mib"] < 300, got["growth_mib"]


# ---------------------------------------------------------------------------------------
# A Retry-After past the clock's range, and file names with quotes and control bytes


@pytest.fixture
def http():
    server = HttpLoopback()
    yield server
    server.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("seconds", ["10000000000", "18446744073709551615"])
async def test_a_retry_after_past_the_clocks_range_is_a_long_wait(http, seconds):
    http.push(429, "slow", {"Retry-After": seconds})
    http.push(200, {"text": "too soon"})
    s = probe.at_loopback(stt.stt_openai("k"), http.url("/v1/"))
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(s.transcribe(stt.audio_bytes(b"RIFF", "wav")), 0.5)
    assert len(http.requests) == 1


@pytest.mark.asyncio
async def test_an_ordinary_retry_after_is_still_waited_as_given(http):
    http.push(429, "slow", {"Retry-After": "1"})
    http.push(200, {"text": "in time"})
    s = probe.at_loopback(stt.stt_openai("k"), http.url("/v1/"))
    start = time.monotonic()
    assert (await s.transcribe(stt.audio_bytes(b"RIFF", "wav"))).text == "in time"
    assert time.monotonic() - start >= 1.0
    assert len(http.requests) == 2


@pytest.mark.asyncio
@pytest.mark.parametrize("name, sent", [
    ('say "hi".wav', "say %22hi%22.wav"),
    ("tab\there.wav", "tab%09here.wav"),
    ("two\r\nlines.wav", "two%0D%0Alines.wav"),
    ("bell\x07 and del\x7f.wav", "bell%07 and del%7F.wav"),
])
async def test_a_file_name_with_quotes_or_control_bytes_uploads_encoded(http, tmp_path, name, sent):
    clip = tmp_path / name
    clip.write_bytes(b"RIFF-bytes")
    http.push(200, {"text": "uploaded"})
    s = probe.at_loopback(stt.stt_openai("k"), http.url("/v1/"))
    assert (await s.transcribe(stt.audio_file(clip))).text == "uploaded"
    assert len(http.requests) == 1
    body = http.requests[0].body
    assert b'; filename="' + sent.encode() + b'"\r\nContent-Type: audio/wav\r\n\r\nRIFF-bytes\r\n' in body
