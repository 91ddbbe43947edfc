"""What the host's files hold after a value nested as deep as the JSON bridge lets pass is
written."""
import pytest

from kelvo_agents._native import host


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
