"""What the host's files and the tracer's JSON-lines file hold after a full disk, a FIFO or a
device in a log's place, and a value nested as deep as the JSON bridge lets pass."""
import asyncio
import errno
import fcntl
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from kelvo_agents._native import host
from kelvo_agents._native import observability as obs


def run_child(code, env, timeout=60):
    """Runs `code` in a child interpreter; its standard output, or a failure naming the hang."""
    try:
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                             env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child hung for {timeout} s")
    assert out.returncode == 0, out.stderr
    return out.stdout


def jsonl_lines(path):
    """Every line of a JSON-lines file, each one required to be whole JSON."""
    return [json.loads(line) for line in path.read_text().splitlines()]


# ---------------------------------------------------------------------------------------
# A full disk

@pytest.fixture
def small_disk(tmp_path):
    """A 256 KiB tmpfs, mounted for the test (root only; skipped elsewhere)."""
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(disk)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield disk
    finally:
        subprocess.run(["umount", "-l", str(disk)], check=True)


def fill(disk):
    """Fills the disk to the last byte; returns the filler file, which frees the room again."""
    filler = disk / "filler"
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, b"f" * 4096)
    except OSError as e:
        assert e.errno == errno.ENOSPC
    finally:
        os.close(fd)
    return filler


def test_a_full_disk_leaves_the_event_log_readable(small_disk):
    path = small_disk / "events.jsonl"
    log = host.EventLog(path)
    log.emit("start", {"n": 0})
    before = path.read_bytes()
    filler = fill(small_disk)
    for size in (5_000, 100_000):  # past what the log's last page still holds, and far past
        with pytest.raises(RuntimeError, match=f"^io error at {path}: "):
            log.emit("big", "x" * size)
        assert path.read_bytes() == before
    assert [r.kind for r in log.read_all()] == ["start"]

    filler.unlink()
    log.emit("after", "x" * 5_000)
    assert [r.kind for r in log.read_all()] == ["start", "after"]


def test_a_full_disk_leaves_a_hook_journal_whole(small_disk, monkeypatch):
    monkeypatch.setenv("KELVO_HOST_ROOT", str(small_disk))
    host.record_to_jsonl({"path": "journal.jsonl", "entry": {"n": 0}})
    before = (small_disk / "journal.jsonl").read_bytes()
    filler = fill(small_disk)
    with pytest.raises(RuntimeError, match=r"^hook dispatch error: record_to_jsonl: write: "):
        host.record_to_jsonl({"path": "journal.jsonl", "entry": {"text": "x" * 20_000}})
    assert (small_disk / "journal.jsonl").read_bytes() == before
    filler.unlink()
    host.record_to_jsonl({"path": "journal.jsonl", "entry": {"n": 1}})
    assert jsonl_lines(small_disk / "journal.jsonl") == [{"n": 0}, {"n": 1}]


@pytest.mark.asyncio
async def test_a_full_disk_stops_a_tracer_flush_at_a_whole_line(small_disk):
    path = small_disk / "trace.jsonl"
    bus = obs.EventBus()
    tracer = obs.jsonl_tracer(str(path))
    bus.attach_tracer(tracer)
    for i in range(8):
        bus.emit_run("backpressure", run_id=f"r{i}-" + "x" * 3_000, parent_run_id="root")
    await tracer.flush()  # the root and its eight runs
    filler = fill(small_disk)
    with pytest.raises(Exception, match=r"^internal: file sink write: "):
        await tracer.flush()  # each flush writes every run again
    lines = jsonl_lines(path)  # those that fitted, each whole
    assert 9 <= len(lines) < 18
    filler.unlink()
    await tracer.flush()
    assert len(jsonl_lines(path)) == len(lines) + 9


def test_an_emit_cut_short_is_taken_back(tmp_path, package_env):
    # The file size limit cuts the write short as a full disk does, after space was reserved.
    path = tmp_path / "events.jsonl"
    out = run_child(f"""
        import os, resource, signal
        from kelvo_agents._native import host
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        log = host.EventLog({str(path)!r})
        log.emit("first", 1)
        size = os.path.getsize({str(path)!r})
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size + 10, hard))
        try:
            log.emit("cut", "x" * 100)
        except RuntimeError as e:
            print(e)
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        print(os.path.getsize({str(path)!r}) == size)
        log.emit("next", 2)
        print([r.kind for r in log.read_all()])
    """, package_env)
    assert out.splitlines() == [f"io error at {path}: write was cut short", "True", "['first', 'next']"]


# ---------------------------------------------------------------------------------------
# A FIFO, a device or a folder in a log's place

# Each writer run in a child, against each kind of path; the child prints what it raised.
WRITERS = {
    "emit": "host.EventLog(path).emit('k', 'x' * size)",
    "record_to_jsonl": "host.record_to_jsonl({'path': path, 'entry': {'x': 'x' * size}})",
    "jsonl_tracer": textwrap.dedent("""\
        bus = obs.EventBus()
        tracer = obs.jsonl_tracer(path)
        bus.attach_tracer(tracer)
        bus.emit_run('backpressure', run_id='r' * size)
        async def flush():
            await tracer.flush()
        asyncio.run(flush())"""),
}
REFUSED = {
    "emit": "io error at {path}: {reason}",
    "record_to_jsonl": "hook dispatch error: record_to_jsonl: open {path}: {reason}",
    "jsonl_tracer": "internal: file sink open: {reason}",
}


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_only_a_regular_file_takes_log_lines_and_nothing_waits(writer, tmp_path, package_env):
    os.mkfifo(tmp_path / "pipe")
    (tmp_path / "folder").mkdir()
    targets = [("pipe", "not a regular file"),
               ("folder", "Is a directory (os error 21)" if writer == "jsonl_tracer" else "Is a directory")]
    if writer != "record_to_jsonl":  # confined to the host root, where no device lies
        targets.append(("/dev/null", "not a regular file"))
    env = dict(package_env, KELVO_HOST_ROOT=str(tmp_path))
    for target, reason in targets:
        for size in (10, 100_000):  # a pipe takes the first, and would wait for a reader of the second
            path = target if target.startswith("/") else str(tmp_path / target)
            out = run_child(f"""
                import asyncio
                from kelvo_agents._native import host, observability as obs
                path, size = {path!r}, {size}
                try:
                    {textwrap.indent(WRITERS[writer], " " * 20).strip()}
                    print("written")
                except Exception as e:
                    print(e)
            """, env)
            assert out.strip() == REFUSED[writer].format(path=path, reason=reason), (target, size)


def test_emit_waits_for_the_file_lock_without_the_interpreter_lock(tmp_path):
    path = tmp_path / "events.jsonl"
    path.write_text("")
    log = host.EventLog(path)
    with open(path, "rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)  # another appender, holding the file for a while
        emitting = threading.Thread(target=log.emit, args=("k", 1))
        emitting.start()
        time.sleep(0.3)
        # This thread runs again while the emit still waits for the file: the emit let the
        # interpreter lock go. (Held, this thread would run only once the emit gave up on
        # the file's lock and ended.)
        still_waiting = emitting.is_alive()
        fcntl.flock(holder, fcntl.LOCK_UN)
    emitting.join()
    assert still_waiting
    assert [r.kind for r in log.read_all()] == ["k"]


# ---------------------------------------------------------------------------------------
# Values as deep as the bridge lets pass

def nested(depth):
    value = 0
    for _ in range(depth):
        value = [value]
    return value


def event_log(root, value):
    log = host.EventLog(root / "events.jsonl")
    log.emit("k", value)
    return [log.read_all()[0].payload]


def checkpoint(root, value):
    agent = host.AgentPaths(root, "ada")
    host.write_checkpoint(agent, "main", value)
    host.write_checkpoint(agent, "other", 0)
    host.diff_branches(agent, "main", "other")  # reads both newest checkpoints
    return [host.latest_checkpoint(agent, "main").working_memory,
            host.fork_branch(agent, "main", "exp").working_memory,
            host.latest_checkpoint(agent, "exp").working_memory]


def thread_head(root, value):
    agent = host.AgentPaths(root, "ada")
    host.write_checkpoint(agent, "main", 1, thread_head=value)
    return [host.latest_checkpoint(agent, "main").thread_head, host.fork_branch(agent, "main", "exp").thread_head]


def artifact(root, value):
    paths = host.HostPaths(root)
    host.cache_artifact(paths, "skill", "s", "1", value)
    return [host.resolve_artifact(paths, "skill", "s", "1").payload, *[a.payload for a in host.list_artifacts(paths)]]


@pytest.mark.parametrize("write_and_read", [event_log, checkpoint, thread_head, artifact])
def test_whatever_a_writer_accepts_reads_back(write_and_read, tmp_path):
    host.redact_secrets(nested(127))  # the bridge lets 127 levels pass...
    with pytest.raises(RuntimeError, match="recursion limit exceeded"):
        host.redact_secrets(nested(128))  # ...and no more
    # Stored inside its record, such a value would be one level deeper than the reader
    # reads: the writer refuses it, naming its file, and writes nothing.
    with pytest.raises(RuntimeError, match=r"^json error at .*: recursion limit exceeded$"):
        write_and_read(tmp_path / "deepest", nested(127))
    assert not [f for f in (tmp_path / "deepest").rglob("*") if f.is_file()]
    # One level less is written, and every reader reads it back.
    back = write_and_read(tmp_path / "fits", nested(126))
    assert back and all(v == nested(126) for v in back)
