"""The speech runtimes against servers reached by a host name, as every real service is reached:
the name goes through the system's resolver (curl resolves "localhost" and numeric addresses
itself), over plain HTTP and over TLS with a test authority. Each scenario runs in a child
interpreter whose mount namespace has an /etc/hosts of its own that maps the name to
127.0.0.1."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
NAME = "speech.test"


def in_own_hosts(hosts):
    """The command prefix that runs a program with `hosts` bound over /etc/hosts, or None when
    this machine allows no mount namespace (in a user namespace too where we are not root)."""
    if shutil.which("unshare") is None:
        return None
    user = [] if os.geteuid() == 0 else ["--map-root-user"]
    prefix = ["unshare", "--mount", *user, "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', str(hosts)]
    try:
        probe = subprocess.run(prefix + ["true"], capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return prefix if probe.returncode == 0 else None


# Three transcriptions on one runtime, as an application makes them: the first resolves the
# name and opens the connection, the next ones use it again. A line for each call as it ends.
TRANSCRIBE = """
    import asyncio, json, sys, time
    sys.path.insert(0, HERE)
    import _speech_probe as probe
    from speech_loopback import HttpLoopback
    stt = probe.native.stt
    ca, cert, key = probe.test_certificate(NAME)
    reply = {"text": "heard", "language": "english", "duration": 1.0, "words": [], "segments": []}
    for scheme in ("http", "https"):
        http = HttpLoopback(lambda ex: (200, reply), tls=(cert, key) if scheme == "https" else None)
        openai = probe.at_loopback(stt.stt_openai("sk-1"), "%s://%s:%d/v1/" % (scheme, NAME, http.port), ca_pem=ca)
        async def calls():
            for call in range(3):
                start = time.monotonic()
                heard = await openai.transcribe(stt.audio_bytes(b"RIFF----WAVE" + bytes(64000), "wav"))
                print(json.dumps({"scheme": scheme, "call": call, "text": heard.text,
                                  "seconds": time.monotonic() - start, "requests": len(http.requests)}), flush=True)
        asyncio.run(calls())
        http.close()
"""


def test_transcriptions_by_name_are_answered_at_once_and_sent_once(tmp_path, package_env):
    hosts = tmp_path / "hosts"
    hosts.write_text("127.0.0.1 localhost\n127.0.0.1 %s\n" % NAME)
    hosts.chmod(0o644)
    prefix = in_own_hosts(hosts)
    if prefix is None:
        pytest.skip("no mount namespace of its own for /etc/hosts")
    code = textwrap.dedent(TRANSCRIBE).replace("HERE", repr(HERE)).replace("NAME", repr(NAME))
    # A hang guard: a call that missed readiness there already waited out the ten-second connect
    # limit over TLS, and its read limit (then a retry) over a connection used before.
    try:
        proc = subprocess.run(prefix + [sys.executable, "-c", code], env=package_env, capture_output=True,
                              text=True, timeout=60)
        status, out, err = proc.returncode, proc.stdout, proc.stderr
    except subprocess.TimeoutExpired as gone:
        status, out, err = None, gone.stdout or "", gone.stderr or ""
        out = out.decode() if isinstance(out, bytes) else out
        err = err.decode() if isinstance(err, bytes) else err
    calls = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    assert status == 0, (calls, err)
    assert [(c["scheme"], c["text"]) for c in calls] == [(s, "heard") for s in ("http", "https") for _ in range(3)]
    # One upload per call: nothing was given up on and sent again.
    assert [c["requests"] for c in calls] == [1, 2, 3, 1, 2, 3], calls
    # Far above what a loopback exchange takes; the stall was ten seconds a call.
    assert max(c["seconds"] for c in calls) < 5, calls
