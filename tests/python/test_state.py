"""The `state` submodule: checkpoint values, reducer markers and checkpointer handles."""
import pytest

from kelvo_agents._native import state as ks

REDUCERS = ["LastWriteWins", "AppendList", "AppendMessages", "MergeMap", "MaxByTimestamp"]


def test_submodule_members_in_registration_order():
    assert ks.__all__ == [
        "CheckpointKey",
        "CheckpointMeta",
        "Snapshot",
        *REDUCERS,
        "Checkpointer",
        "InMemoryCheckpointer",
        "in_memory_checkpointer",
        "sqlite_checkpointer",
        "postgres_checkpointer",
    ]
    for name in ks.__all__[:10]:
        cls = getattr(ks, name)
        assert cls.__module__ == "kelvo_agents._native.state"
        assert not cls.__doc__


@pytest.mark.parametrize("name", REDUCERS + ["InMemoryCheckpointer"])
def test_no_argument_classes(name):
    cls = getattr(ks, name)
    assert cls.__text_signature__ == "()"
    with pytest.raises(TypeError):
        cls(1)


@pytest.mark.parametrize("name", REDUCERS)
def test_reducers_are_distinct_markers(name):
    cls = getattr(ks, name)
    a, b = cls(), cls()
    assert repr(a) == f"{name}()"
    assert a != b and a == a
    with pytest.raises(AttributeError):
        a.x = 1


@pytest.mark.parametrize("name", ["CheckpointMeta", "Snapshot", "Checkpointer"])
def test_classes_without_constructor(name):
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        getattr(ks, name)()


def test_checkpoint_key_fields_and_repr():
    k = ks.CheckpointKey("wf-1", "run-1", 3)
    assert (k.workflow_id, k.run_id, k.super_step) == ("wf-1", "run-1", 3)
    assert repr(k) == 'CheckpointKey(workflow="wf-1", run="run-1", super_step=3)'
    assert repr(ks.CheckpointKey('a"b', "r\n", 0)) == 'CheckpointKey(workflow="a\\"b", run="r\\n", super_step=0)'
    assert ks.CheckpointKey("w", "r", 2**64 - 1).super_step == 2**64 - 1
    assert ks.CheckpointKey.__text_signature__ == "(workflow_id, run_id, super_step)"
    # No value equality: keys compare by identity.
    assert ks.CheckpointKey("w", "r", 1) != ks.CheckpointKey("w", "r", 1)


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((1, "r", 0), TypeError, "^argument 'workflow_id': "),
        (("w", None, 0), TypeError, "^argument 'run_id': "),
        (("w", "r", "0"), TypeError, "^argument 'super_step': "),
        (("w", "r", -1), OverflowError, "^(?!argument)"),
        (("w", "r", 2**64), OverflowError, "^(?!argument)"),
    ],
)
def test_checkpoint_key_argument_errors(args, exc, message):
    with pytest.raises(exc, match=message):
        ks.CheckpointKey(*args)


def test_checkpointers():
    store = ks.InMemoryCheckpointer()
    assert store.len() == 0 and store.is_empty() is True
    assert repr(store) == "InMemoryCheckpointer(len=0)"
    handle = ks.in_memory_checkpointer()
    assert type(handle) is ks.Checkpointer
    assert repr(handle) == "Checkpointer(handle)"
    assert not hasattr(handle, "len") and not hasattr(handle, "is_empty")
    assert ks.in_memory_checkpointer() is not handle


@pytest.mark.parametrize("fn, arg, feature", [
    (ks.sqlite_checkpointer, "path", "state-sqlite"),
    (ks.postgres_checkpointer, "dsn", "state-postgres"),
])
def test_unbuilt_checkpointers(fn, arg, feature):
    assert fn.__text_signature__ == f"({arg})"
    with pytest.raises(TypeError, match=f"^argument '{arg}': "):
        fn(1)
    with pytest.raises(NotImplementedError) as e:
        fn("anything")
    assert str(e.value) == f"{fn.__name__} requires building kelvo-agents-py-bindings with --features {feature}"
