"""The import sequence, the submodule tree and the exception types."""
import importlib
import subprocess
import sys

import pytest

import kelvo_agents._native as native

SUBMODULES = [
    "errors", "core", "callable", "strategy", "embed",
    "memory", "instruction", "context", "state", "observability", "org", "registry",
    "retriever", "ingest", "tool", "skill", "persona", "parser", "cache", "agent",
    "workflow", "harness", "eval", "host", "guest", "stt", "stt_harness", "coding_cli",
    "agent_sdk", "sandbox", "channel", "tts", "voice", "voice_extras",
]

EXCEPTIONS = [
    ("AgentError", "Base kelvo-agents error."),
    ("RegistryError", "Artifact registry lookup, publish, or eval-gate failure."),
    ("BudgetExhausted", "Token / time / money / iteration budget exceeded."),
    ("ToolError", "Tool invocation, descriptor, or registry failure."),
    ("StrategyError", "Strategy resolution failure."),
    ("WorkflowError", "Workflow / DAG execution failure."),
    ("HarnessError", "Persistent harness loop failure."),
    ("EvalError", "Eval suite, scorer, or regression-gate failure."),
    ("MemoryError", "Memory store / long store / namespace failure."),
    ("ParserError", "Output parser / schema validation failure."),
    ("CacheError", "LLM cache get / put failure."),
]


def test_version_and_docstring():
    assert native.__version__ == "0.21.0"
    assert native.__doc__.startswith("Module init. Exposed as `kelvo_agents._native`.")


def test_all_lists_version_then_submodules_in_build_order():
    assert native.__all__ == ["__version__"] + SUBMODULES


@pytest.mark.parametrize("name", SUBMODULES)
def test_submodules_are_plain_modules_outside_sys_modules(name):
    mod = getattr(native, name)
    assert type(mod).__name__ == "module"
    assert mod.__name__ == name
    assert name not in sys.modules
    assert f"kelvo_agents._native.{name}" not in sys.modules


@pytest.mark.parametrize("name", SUBMODULES)
def test_every_submodule_describes_itself_in_one_line(name):
    mod = getattr(native, name)
    doc = mod.__doc__
    assert isinstance(doc, str) and doc and "\n" not in doc
    # An empty submodule says so; one with members does not claim to be empty.
    assert doc.endswith("Not built yet: this submodule is empty.") == (not hasattr(mod, "__all__"))


def test_errors_submodule_holds_the_eleven_types_in_order():
    assert native.errors.__all__ == [n for n, _ in EXCEPTIONS]
    assert not hasattr(native, "AgentError")


@pytest.mark.parametrize("name,doc", EXCEPTIONS)
def test_exception_types(name, doc):
    exc = getattr(native.errors, name)
    assert exc.__module__ == "kelvo_agents"
    assert exc.__name__ == name
    assert exc.__doc__ == doc
    if name == "AgentError":
        assert exc.__mro__ == (exc, Exception, BaseException, object)
    else:
        assert exc.__bases__ == (native.errors.AgentError,)


def test_memory_error_is_unrelated_to_the_builtin():
    ours = native.errors.MemoryError
    assert ours is not MemoryError
    assert issubclass(ours, native.errors.AgentError)
    assert not issubclass(ours, MemoryError)
    assert not issubclass(MemoryError, native.errors.AgentError)


def test_exception_carries_one_argument_and_prints_it():
    err = native.errors.ToolError("tool went away")
    assert err.args == ("tool went away",)
    assert str(err) == "tool went away"
    with pytest.raises(native.errors.AgentError):
        raise err


def test_reimport_returns_the_same_module_without_rerunning_the_body():
    errors_before = native.errors
    del sys.modules["kelvo_agents._native"]
    again = importlib.import_module("kelvo_agents._native")
    assert again is native
    assert again.errors is errors_before


def test_import_starts_no_thread():
    code = (
        "import threading, kelvo_agents._native as m;"
        "print(sorted(t.name for t in threading.enumerate()));"
        "import os; print(len(os.listdir('/proc/self/task')))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    names, tasks = out.stdout.splitlines()
    assert names == "['MainThread']"
    assert tasks == "1"


def test_import_maps_no_decoding_or_http_library_until_first_used(tmp_path, package_env):
    # The audio decoding libraries and libcurl are opened by their first use, not by the
    # import: most programs never decode audio nor reach a speech service.
    import wave

    path = tmp_path / "tone.wav"
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(b"\x10\x00\xf0\xff" * 8000)
    code = """if True:
        import asyncio, sys
        import kelvo_agents._native as native

        def mapped():
            libs = ("libavformat", "libavcodec", "libavutil", "libcurl")
            text = open("/proc/self/maps").read()
            return sorted(lib for lib in libs if lib in text)

        print(mapped())
        h = native.stt_harness
        harness = h.SttHarness(h.SttHarnessSpec("t"), native.stt.mock_speech_to_text(), native.stt.audio_file(sys.argv[1]))

        async def run():
            return await harness.run()

        conversation = asyncio.run(run())
        print(len(conversation.turns), mapped())
        native.stt.stt_deepgram("not-a-real-key")
        print(mapped())
    """
    out = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, env=package_env,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "[]",
        "1 ['libavcodec', 'libavformat', 'libavutil']",
        "['libavcodec', 'libavformat', 'libavutil', 'libcurl']",
    ]
