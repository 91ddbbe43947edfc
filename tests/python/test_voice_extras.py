"""The voice_extras submodule: voice-activity detectors, diarizers and phonemizers, built in or
written in Python, and their records."""
import asyncio
import math
import threading
import time

import pytest

import kelvo_agents
from kelvo_agents._native import guest, voice_extras as ve

CLASSES = ["DiarizationSpan", "Diarizer", "Vad", "PhonemizedText", "Phonemizer"]
FUNCTIONS = ["mock_diarizer", "sherpa_diarizer", "diarizer_from_factory", "energy_vad", "silero_vad",
             "vad_from_factory", "mock_phonemizer", "phonemizer_from_factory"]

pytestmark = pytest.mark.usefixtures("clean_guest_registry")


def spans(result):
    return [(s.start_ms, s.end_ms, s.speaker_id, s.confidence) for s in result]


def test_submodule_layout_and_classes():
    assert ve.__name__ == "voice_extras"
    assert ve.__all__ == CLASSES + FUNCTIONS
    for name in CLASSES:
        assert getattr(ve, name).__module__ == "kelvo_agents._native.voice_extras"
    for name in ["Diarizer", "Vad", "Phonemizer"]:
        with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
            getattr(ve, name)()
    assert ve.DiarizationSpan.__text_signature__ == "(start_ms, end_ms, speaker_id, confidence=None)"
    assert ve.PhonemizedText.__text_signature__ == "(ipa, tokens)"
    assert ve.Vad.is_speech.__doc__ == ("`is_speech(frame, sample_rate)` \u2014 returns `True` if the frame\n"
                                        "is likely speech. `frame` is a list of f32 PCM samples (mono).")
    assert ve.Diarizer.diarize.__doc__ == ("`diarize(samples, sample_rate, channels=1)` \u2014 returns a list of\n"
                                           "`DiarizationSpan`. Awaitable.")
    assert ve.Phonemizer.phonemize.__doc__.endswith(" \u2014 returns a `PhonemizedText`.\nAwaitable.")
    # The default shows in the same quotes as the call form in the docstring.
    assert ve.Phonemizer.phonemize.__text_signature__ == '($self, text, language="en-us")'
    assert [repr(x) for x in (ve.mock_diarizer(), ve.energy_vad(), ve.mock_phonemizer())] == [
        "Diarizer(handle)", "Vad(handle)", "Phonemizer(handle)"]


def test_records():
    s = ve.DiarizationSpan(0, 10, 3)
    assert (s.start_ms, s.end_ms, s.speaker_id, s.confidence) == (0, 10, 3, None)
    assert repr(s) == "DiarizationSpan(start_ms=0, end_ms=10, speaker=3, confidence=None)"
    assert repr(ve.DiarizationSpan(5, 6, 255, 0.9)) == "DiarizationSpan(start_ms=5, end_ms=6, speaker=255, confidence=Some(0.9))"
    assert repr(ve.DiarizationSpan(5, 6, 1, 1)) == "DiarizationSpan(start_ms=5, end_ms=6, speaker=1, confidence=Some(1.0))"
    assert ve.DiarizationSpan(0, 1, 0, 0.1).confidence == 0.10000000149011612  # kept in single precision
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        ve.DiarizationSpan(0, 10, 256)
    with pytest.raises(OverflowError):
        ve.DiarizationSpan(-1, 10, 0)
    p = ve.PhonemizedText('a"b', ("x", "y", "z"))
    assert (p.ipa, p.tokens) == ('a"b', ["x", "y", "z"])
    assert p.tokens is not p.tokens
    assert repr(p) == 'PhonemizedText(ipa="a\\"b", tokens=3)'
    with pytest.raises(TypeError, match="^argument 'tokens': Can't extract `str` to `Vec`"):
        ve.PhonemizedText("ab", "ab")


@pytest.mark.parametrize("threshold,frame,speech", [
    (0.5, [0.5, -0.5], True),       # the level equals the threshold
    (0.5, [0.25, -0.25], False),
    (0.5, [], False),               # an empty frame is never speech
    (0.01, [0.0] * 160, False),
    (0.01, [0.02, 0.0], True),
    (0.0, [0.0], True),
])
def test_the_energy_detector(threshold, frame, speech):
    assert ve.energy_vad(threshold=threshold).is_speech(frame, 16000) is speech


def test_vad_arguments():
    v = ve.energy_vad()
    assert v.is_speech([0.02], 0) is True  # the rate is not used
    with pytest.raises(TypeError, match="^argument 'frame': "):
        v.is_speech("abc", 16000)
    with pytest.raises(OverflowError):
        v.is_speech([0.1], -1)


@pytest.mark.asyncio
@pytest.mark.parametrize("chunk,speakers,samples,rate,channels,expected", [
    (2.5, 2, 96000, 16000, 1, [(0, 2500, 0, 1.0), (2500, 5000, 1, 1.0), (5000, 6000, 0, 1.0)]),
    (2.5, 2, 96000, 16000, 2, [(0, 2500, 0, 1.0), (2500, 3000, 1, 1.0)]),   # two channels: 3 seconds
    (1.0, 0, 48000, 16000, 1, [(0, 1000, 0, 1.0), (1000, 2000, 0, 1.0), (2000, 3000, 0, 1.0)]),
    (2.5, 2, 96000, 0, 1, []),
    (2.5, 2, 96000, 16000, 0, []),
    (2.5, 2, 0, 16000, 1, []),
    (float("nan"), 2, 16000, 16000, 1, [(0, 1000, 0, 1.0)]),  # NaN: one span
    (float("inf"), 3, 8000, 16000, 1, [(0, 500, 0, 1.0)]),
])
async def test_the_mock_diarizer(chunk, speakers, samples, rate, channels, expected):
    d = ve.mock_diarizer(chunk_secs=chunk, n_speakers=speakers)
    assert spans(await d.diarize([0.0] * samples, rate, channels)) == expected


@pytest.mark.parametrize("chunk", [0.0, -2.5, -math.inf])
def test_a_chunk_that_cannot_advance_is_refused(chunk):
    with pytest.raises(ValueError, match="^chunk_secs must be positive$"):
        ve.mock_diarizer(chunk_secs=chunk)


def test_n_speakers_is_an_unsigned_byte():
    with pytest.raises(OverflowError):
        ve.mock_diarizer(n_speakers=256)


@pytest.mark.asyncio
async def test_the_mock_phonemizer():
    p = ve.mock_phonemizer()
    r = await p.phonemize("a b")
    assert (r.ipa, r.tokens) == ("ab", ["a", "b"])
    r = await p.phonemize("a\tb c\u3000d", "fr-fr")
    assert (r.ipa, r.tokens) == ("abcd", ["a", "b", "c", "d"])
    with pytest.raises(TypeError, match="^argument 'language': "):
        p.phonemize("a", None)


def test_engines_that_are_not_built():
    with pytest.raises(NotImplementedError) as e:
        ve.sherpa_diarizer("seg.onnx", "emb.onnx", num_speakers=2, use_gpu=True)
    assert str(e.value) == ("sherpa_diarizer requires building kelvo-agents-py-bindings with --features "
                            "stt-diarize-sherpa-onnx")
    with pytest.raises(NotImplementedError) as e:
        ve.silero_vad("model.onnx")
    assert str(e.value) == "silero_vad requires building kelvo-agents-py-bindings with --features stt-vad-silero"
    # Arguments are read first.
    with pytest.raises(TypeError, match="^argument 'segmentation_model': "):
        ve.sherpa_diarizer(1, "emb.onnx")
    with pytest.raises(OverflowError):
        ve.sherpa_diarizer("a", "b", num_speakers=300)
    with pytest.raises(TypeError, match="^argument 'use_gpu': "):
        ve.sherpa_diarizer("a", "b", use_gpu=1)
    with pytest.raises(OverflowError):
        ve.silero_vad("m", sample_rate=-1)


@pytest.mark.parametrize("make,kind", [
    (ve.vad_from_factory, "vad"), (ve.diarizer_from_factory, "diarizer"), (ve.phonemizer_from_factory, "phonemizer")])
def test_missing_guests(make, kind):
    with pytest.raises(KeyError) as e:
        make("nobody")
    assert e.value.args[0] == f"no guest factory registered under ({kind}, nobody)"


# ---------------------------------------------------------------------------------------
# Guest diarizers

class TupleDiarizer:
    def __init__(self):
        self.calls = []

    def diarize(self, samples, sample_rate, channels):
        self.calls.append((samples, sample_rate, channels))
        return [(0, 1000, 1), (1000, 2000, 0, 0.5)]


class AsyncSpanDiarizer:
    async def diarize(self, samples, sample_rate, channels):
        await asyncio.sleep(0)
        return iter([ve.DiarizationSpan(5, 1, 2, None), (9, 3, 7, None)])


def bad(result):
    class Bad:
        def diarize(self, *args):
            return result
    return Bad()


class RaisingDiarizer:
    def diarize(self, *args):
        raise ValueError("no speakers")


class LateDiarizer:
    async def diarize(self, *args):
        raise RuntimeError("late")


@pytest.mark.asyncio
async def test_guest_diarizers():
    t = TupleDiarizer()
    guest.register_diarizer_factory("t", t)
    d = ve.diarizer_from_factory("t")
    assert spans(await d.diarize([0.5, -0.25], 8000, 2)) == [(0, 1000, 1, None), (1000, 2000, 0, 0.5)]
    assert t.calls == [([0.5, -0.25], 8000, 2)]
    guest.register_diarizer_factory("a", AsyncSpanDiarizer)  # a class with the method is used itself
    guest.register_diarizer_factory("a", AsyncSpanDiarizer())
    # Spans come back in iteration order, unchecked.
    assert spans(await ve.diarizer_from_factory("a").diarize([], 16000)) == [(5, 1, 2, None), (9, 3, 7, None)]


SHAPE = ("TypeError: diarize() must return an iterable of DiarizationSpan or (start_ms, end_ms, speaker_id[, "
         "confidence]) tuples")


@pytest.mark.asyncio
@pytest.mark.parametrize("target,text", [
    (bad([(0, 1000)]), "internal: py diarizer result: " + SHAPE),
    (bad([(0, 1000, 300)]), "internal: py diarizer result: " + SHAPE),
    (bad([(0, 1000, 1, "high")]), "internal: py diarizer result: " + SHAPE),
    (bad([[0, 1000, 1]]), "internal: py diarizer result: " + SHAPE),
    (bad(5), "internal: py diarizer result: TypeError: 'int' object is not iterable"),
    (RaisingDiarizer(), "internal: py diarizer: ValueError: no speakers"),
    (LateDiarizer(), "internal: py diarizer await: internal: await: RuntimeError: late"),
])
async def test_guest_diarizer_failures_raise_agent_error(target, text):
    guest.register_diarizer_factory("d", target)
    with pytest.raises(kelvo_agents.AgentError) as e:
        await ve.diarizer_from_factory("d").diarize([0.0], 16000)
    assert str(e.value) == text


# ---------------------------------------------------------------------------------------
# Guest phonemizers

class DictPhonemizer:
    def phonemize(self, text, language):
        return {"ipa": f"{text}/{language}", "tokens": [text]}


def phonemizer_function():
    # A plain function without a `phonemize` attribute: called, and what it returns is used.
    class Made:
        def phonemize(self, text, language):
            return ve.PhonemizedText(text.upper(), ["made"])
    return Made()


def phonemizer_returning(result):
    class P:
        def phonemize(self, text, language):
            return result
    return P()


class AsyncPhonemizer:
    async def phonemize(self, text, language):
        return (text, list(text))


@pytest.mark.asyncio
@pytest.mark.parametrize("target,ipa,tokens", [
    (DictPhonemizer(), "hi/en-us", ["hi"]),
    (phonemizer_function, "HI", ["made"]),
    (AsyncPhonemizer(), "hi", ["h", "i"]),
    (phonemizer_returning(("ipa", ("a", "b"))), "ipa", ["a", "b"]),
])
async def test_guest_phonemizers(target, ipa, tokens):
    guest.register_phonemizer_factory("p", target)
    r = await ve.phonemizer_from_factory("p").phonemize("hi")
    assert (r.ipa, r.tokens) == (ipa, tokens)


MUST = "TypeError: phonemize() must return PhonemizedText, (ipa, tokens), or a dict"


@pytest.mark.asyncio
@pytest.mark.parametrize("result,text", [
    ({"ipa": "x"}, "internal: py phonemizer result: KeyError: 'tokens'"),
    ({"tokens": []}, "internal: py phonemizer result: KeyError: 'ipa'"),
    ({"ipa": "x", "tokens": ("a",)}, "internal: py phonemizer result: TypeError: 'tuple' object cannot be converted to 'PyList'"),
    (("x", ["a"], "extra"), "internal: py phonemizer result: " + MUST),
    ((1, ["a"]), "internal: py phonemizer result: " + MUST),
    (["x", ["a"]], "internal: py phonemizer result: " + MUST),
    (None, "internal: py phonemizer result: " + MUST),
])
async def test_guest_phonemizer_failures(result, text):
    guest.register_phonemizer_factory("p", phonemizer_returning(result))
    with pytest.raises(kelvo_agents.AgentError) as e:
        await ve.phonemizer_from_factory("p").phonemize("hi", "en-us")
    assert str(e.value) == text


# ---------------------------------------------------------------------------------------
# Guest detectors

def vad_returning(value):
    class V:
        def is_speech(self, frame, sample_rate):
            if isinstance(value, Exception):
                raise value
            return value
    return V()


@pytest.mark.parametrize("target,expected", [
    (vad_returning(True), True),
    (vad_returning(False), False),
    (vad_returning(1), False),          # not a bool
    (vad_returning("yes"), False),
    (vad_returning(ValueError("x")), False),
    (lambda: vad_returning(True), True),  # a factory is called for the instance
    (42, False),
])
def test_guest_detectors_answer_false_on_anything_but_a_bool(target, expected):
    guest.register_vad_factory("v", target)
    assert ve.vad_from_factory("v").is_speech([0.1, 0.2], 16000) is expected


def test_a_guest_detector_sees_the_frame_and_rate():
    seen = []

    class V:
        def is_speech(self, frame, sample_rate):
            seen.append((frame, sample_rate))
            return True

    guest.register_vad_factory("v", V())
    assert ve.vad_from_factory("v").is_speech((0.5, 1), 8000) is True
    assert seen == [([0.5, 1.0], 8000)]


def test_threads_sharing_a_guest_detector_take_turns_without_deadlock():
    state = {"active": 0, "most": 0, "calls": 0}

    class Slow:
        def is_speech(self, frame, sample_rate):
            state["active"] += 1
            state["most"] = max(state["most"], state["active"])
            time.sleep(0.002)  # lets go of the interpreter lock while the detector is held
            state["active"] -= 1
            state["calls"] += 1
            return True

    guest.register_vad_factory("slow", Slow())
    vad = ve.vad_from_factory("slow")

    def work():
        for _ in range(25):
            vad.is_speech([0.1], 16000)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads), "the detector's callers deadlocked"
    assert state["calls"] == 100
    assert state["most"] == 1  # one call at a time on one detector
