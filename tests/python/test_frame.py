"""The class machinery shared by every class, shown on the test-only frame module."""
import gc
import weakref

import pytest

import kelvo_agents._native  # noqa: F401  (the frame module shares the process)
import _frame_test as f


def test_class_identity_and_signature():
    assert f.Counter.__module__ == "kelvo_agents._native.frame_test"
    assert f.Counter.__name__ == "Counter"
    assert f.Counter.__qualname__ == "Counter"
    assert f.Counter.__text_signature__ == "(value, label=None)"
    assert f.Counter.__doc__ == "A counter that can be read and advanced."
    assert f.Counter.add.__text_signature__ == "($self, n)"
    assert f.Counter.add.__doc__ == "Adds n."
    assert f.take.__text_signature__ == "(count, name=None, flag=None)"
    assert f.take.__module__ == "_frame_test"


def test_class_without_doc_or_signature_has_no_doc():
    assert f.Opaque.__doc__ is None
    assert f.Opaque.__text_signature__ is None


def test_class_without_constructor_refuses_to_be_called():
    with pytest.raises(TypeError, match=r"^No constructor defined for Opaque$"):
        f.Opaque()
    assert type(f.make_opaque()) is f.Opaque


def test_classes_are_final():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        class Sub(f.Counter):
            pass


@pytest.mark.parametrize("action,exc", [
    (lambda c: setattr(c, "label", "y"), AttributeError),
    (lambda c: setattr(c, "fresh", 1), AttributeError),
    (lambda c: weakref.ref(c), TypeError),
    (lambda c: c.__dict__, AttributeError),
    (lambda c: setattr(f.Counter, "fresh", 1), TypeError),
])
def test_instances_and_classes_are_read_only(action, exc):
    c = f.Counter(1)
    with pytest.raises(exc):
        action(c)
    assert c.label == ""


def test_borrow_conflicts_leave_the_instance_unchanged():
    c = f.Counter(1)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        c.update_with(lambda: c.get())
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        c.read_with(lambda: c.add(5))
    assert c.get() == 1
    # Shared access nests; the flags are released after an error.
    assert c.read_with(lambda: c.read_with(lambda: c.get())) == 1
    assert c.add(1) == 2


@pytest.mark.parametrize("call,exc,text", [
    (lambda: f.take("a"), TypeError, "argument 'count': 'str' object cannot be interpreted as an integer"),
    (lambda: f.take(-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: f.take(2**32), OverflowError, "out of range integral type conversion attempted"),
    (lambda: f.take(1, 2), TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'"),
    (lambda: f.take(1, "n", 1), TypeError, "argument 'flag': 'int' object cannot be converted to 'PyBool'"),
    (lambda: f.take(), TypeError, "take() missing 1 required positional argument: 'count'"),
    (lambda: f.take(1, nme=2), TypeError, "take() got an unexpected keyword argument 'nme'"),
    (lambda: f.take(1, count=2), TypeError, "take() got multiple values for argument 'count'"),
    (lambda: f.take(1, 2, 3, 4), TypeError, "take() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: f.value_of(3), TypeError, "argument 'counter': 'int' object cannot be converted to 'Counter'"),
    (lambda: f.Counter(), TypeError, "Counter() missing 1 required positional argument: 'value'"),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text


def test_argument_conversion_accepts_index_and_keywords():
    class Idx:
        def __index__(self):
            return 7
    assert f.take(Idx(), name="x", flag=True) == (7, "x", True)
    assert f.take(2**32 - 1) == (2**32 - 1, "none", False)


def test_enumeration_slots():
    assert int(f.Color.Green) == 1
    assert f.Color.Red == f.Color.Red
    assert f.Color.Red != f.Color.Blue
    assert (f.Color.Red == 0) is False
    with pytest.raises(TypeError):
        f.Color.Red < f.Color.Blue


def test_internal_failure_is_not_an_exception():
    with pytest.raises(BaseException) as info:
        try:
            f.panic()
        except Exception:  # must not catch it
            pytest.fail("internal failure caught as Exception")
    assert type(info.value).__name__ == "PanicException"
    assert str(info.value) == "boom from native code"


def test_reference_dropped_on_a_thread_without_the_gil_is_released_later():
    class Tracked:
        pass
    obj = Tracked()
    ref = weakref.ref(obj)
    f.drop_elsewhere(obj)
    del obj
    f.take(1)  # any call into the layer applies deferred releases
    gc.collect()
    assert ref() is None
