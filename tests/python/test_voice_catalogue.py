"""What the type objects of the five voice submodules (tts, stt, stt_harness, voice,
voice_extras) carry: constructor signature, the protocols they define, their members by kind in
method-table order, and their docstrings. Each class is one row; a name the row does not list is
a member the class must not have."""
import pytest

from kelvo_agents._native import stt, stt_harness, tts, voice, voice_extras

AITER = ("__aiter__", "__anext__")
REPR = ("__repr__",)
# Every protocol slot a catalogued class might define; a row lists the ones it must define.
PROTOCOLS = ("__repr__", "__str__", "__eq__", "__ne__", "__lt__", "__hash__", "__len__", "__int__",
             "__aiter__", "__anext__", "__iter__", "__next__", "__call__", "__bool__")

# (module, class, constructor signature, protocols, attributes, methods, static methods, docstring)
# A docstring of None: the class has none (an empty one where it has a constructor); "own": the
# class describes itself in words of its own, checked only to be there.
ROWS = [
    (tts, "AudioChunk", None, REPR, ["seq", "is_final"], ["bytes"], [], None),
    (tts, "AudioChunkIter", None, AITER, [], [], [], None),
    (tts, "AudioOutput", None, REPR,
     ["duration_secs", "characters_processed", "backend", "model_id", "voice_id_used", "cost_usd", "sample_rate",
      "channels"], ["samples", "container_bytes", "to_dict"], [], None),
    (tts, "Capabilities", None, REPR,
     ["plain_tts", "voicegen_from_text", "voice_cloning", "dialogue_multispeaker", "sound_effects",
      "realtime_bidirectional", "streaming_output", "style_control", "ssml", "prosody_control", "word_timestamps",
      "requires_network", "typical_ttfb_ms", "cost_per_1k_chars_usd", "cost_per_audio_min_usd",
      "max_chars_per_request"], ["to_dict"], [], None),
    (tts, "RealtimeEvent", None, REPR, ["kind"], ["to_dict"], [], None),
    (tts, "RealtimeEventIter", None, AITER, [], [], [], None),
    (tts, "RealtimeSession", None, (), [],
     ["push_text", "push_audio", "commit_input", "interrupt", "close", "events"], [], None),
    (tts, "SynthesisRequest", None, (), [], [], [], None),
    (tts, "SynthesisStream", None, (), [], ["close", "events"], [], None),
    (tts, "TextToSpeech", None, (), [],
     ["capabilities", "backend_kind", "transport_kind", "synthesize", "synthesize_stream", "open_realtime"], [], None),
    (tts, "VoiceRef", None, (), [], [], [], None),

    (stt, "AudioInput", None, (), [], [], [], None),
    (stt, "Capabilities", None, REPR,
     ["batch", "streaming_push", "realtime_microphone", "diarization", "word_timestamps", "language_detection",
      "requires_network", "partial_results", "vad_endpointing", "cost_per_audio_min_usd", "max_audio_secs",
      "min_chunk_ms"], ["to_dict"], [], None),
    (stt, "SpeechToText", None, (), [], ["capabilities", "backend_kind", "transport_kind", "transcribe", "open_stream"],
     [], None),
    (stt, "StreamEvent", None, REPR, ["kind"], ["to_dict"], [], None),
    (stt, "StreamEventIter", None, AITER, [], [], [], None),
    (stt, "StreamingSession", None, (), [], ["capabilities", "push_audio", "finish", "close", "events"], [], "own"),
    (stt, "Transcript", None, REPR, ["text", "language", "duration_secs", "backend", "model_id", "cost_usd", "segments"],
     ["to_dict"], [], None),

    (stt_harness, "SttConversation", None, REPR,
     ["id", "language", "backend", "model_id", "total_audio_secs", "turns", "speaker_labels"],
     ["speaker_ids", "effective_label", "rename_speaker", "to_turn_input", "to_json"], [], None),
    (stt_harness, "SttEventStream", None, REPR, [], ["recv"], [], None),
    (stt_harness, "SttHarness", "(spec, backend, audio)", REPR, [], ["events", "run"], [], None),
    (stt_harness, "SttHarnessSpec", '(id, version="0.1.0", diarization="backend", voice_mode="turn_based")', REPR,
     ["id", "version", "diarization", "voice_mode"], [], [], None),
    (stt_harness, "SttTurn", None, REPR,
     ["index", "text", "start_ms", "end_ms", "confidence", "state", "speaker_id", "speaker_kind"], [], [], None),

    (voice, "Conversation", None, REPR, ["mode"], ["feed", "push_text", "interrupt", "close", "events"],
     ["open_turn_based", "open_unified_realtime", "open"],
     "Bidirectional voice session built on a `TextToSpeech` handle and a\n`ConversationAgent`. Construct with one of "
     "the static methods:\n\n- `Conversation.open_turn_based(tts, agent, options=None)` \u2014 works\n  with any TTS "
     "backend. Caller drives the conversation by\n  `push_text(...)` (typically the finalised output of a separate\n"
     "  STT pipeline). The `feed(...)` method is a no-op in this mode.\n- `Conversation.open_unified_realtime(tts, "
     "agent, options=None)` \u2014\n  opens a `RealtimeSession` against a backend such as OpenAI\n  Realtime / Gemini "
     "Live / ElevenLabs ConvAI. Caller drives audio\n  in via `feed(...)`; the session forwards transcripts and\n  "
     "assistant audio to `events()`.\n\nA single `Conversation.open(tts, agent, mode, options=None)` shortcut\n"
     "dispatches on the `ConversationMode`."),
    (voice, "ConversationAgent", None, REPR, [], ["respond"], [], "own"),
    (voice, "ConversationEvent", None, REPR, ["kind", "text", "is_final", "audio"], ["to_dict"], [],
     "Discriminated event emitted from a `Conversation`'s event stream.\nThe variants correspond to "
     "`ConversationEvent` in `tts-voice`."),
    (voice, "ConversationEventStream", None, AITER, [], [], [], "Async iterator over `ConversationEvent`s."),
    (voice, "ConversationMode", None, REPR, ["kind"], [], ["turn_based", "unified_realtime"],
     "`ConversationMode` \u2014 `TurnBased` (caller drives user turns via\ntext or pushed audio + a separate STT) or "
     "`UnifiedRealtime` (a\nsingle backend such as OpenAI Realtime / Gemini Live transcribes\ninbound audio and "
     "emits assistant audio)."),
    (voice, "ConversationOptions", "(*, voice_id=None, instructions=None, language=None, extra=None)", REPR,
     ["voice_id", "instructions", "language", "extra"], [], [], "own"),
    (voice, "InboundTranscript", "(text, is_final=True)", REPR, ["text", "is_final"], [], [], "own"),
    (voice, "VoiceEvent", None, REPR, ["kind"], ["to_dict"], [], None),
    (voice, "VoiceEventIter", None, AITER, [], [], [], None),
    (voice, "VoiceMode", None, REPR, ["kind", "silence_ms"], [], ["live", "turn_based"], None),
    (voice, "VoiceSession", None, (), [], ["events", "close", "mode"], ["open"], None),

    (voice_extras, "DiarizationSpan", "(start_ms, end_ms, speaker_id, confidence=None)", REPR,
     ["start_ms", "end_ms", "speaker_id", "confidence"], [], [], None),
    (voice_extras, "Diarizer", None, REPR, [], ["diarize"], [], None),
    (voice_extras, "PhonemizedText", "(ipa, tokens)", REPR, ["ipa", "tokens"], [], [], None),
    (voice_extras, "Phonemizer", None, REPR, [], ["phonemize"], [], None),
    (voice_extras, "Vad", None, REPR, [], ["is_speech"], [], None),
]


def row_id(row):
    return f"{row[0].__name__}.{row[1]}"


def members_by_kind(cls):
    kinds = {"attributes": [], "methods": [], "static": [], "other": []}
    for name, value in vars(cls).items():
        if name.startswith("__"):
            continue
        kind = type(value).__name__
        key = {"getset_descriptor": "attributes", "member_descriptor": "attributes", "method_descriptor": "methods",
               "staticmethod": "static"}.get(kind, "other")
        kinds[key].append(name)
    return kinds


@pytest.mark.parametrize("module", [tts, stt, stt_harness, voice, voice_extras], ids=lambda m: m.__name__)
def test_every_class_of_the_submodule_has_a_row_and_nothing_public_hides_outside_all(module):
    classes = sorted(n for n in module.__all__ if isinstance(getattr(module, n), type))
    assert classes == sorted(r[1] for r in ROWS if r[0] is module)
    assert sorted(n for n in vars(module) if not n.startswith("_")) == sorted(module.__all__)


@pytest.mark.parametrize("row", ROWS, ids=row_id)
def test_type_object(row):
    module, name, signature, protocols, attributes, methods, static, doc = row
    cls = getattr(module, name)
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__module__ == f"kelvo_agents._native.{module.__name__}"
    assert cls.__text_signature__ == signature
    assert [p for p in PROTOCOLS if p in vars(cls)] == list(protocols)
    assert members_by_kind(cls) == {"attributes": attributes, "methods": methods, "static": static, "other": []}
    if doc is None:
        assert cls.__doc__ == ("" if signature else None)
    elif doc == "own":
        assert cls.__doc__
    else:
        assert cls.__doc__ == doc
    if signature is None:
        with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
            cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_the_two_capabilities_classes_are_distinct_types():
    assert tts.Capabilities is not stt.Capabilities
    assert tts.Capabilities.__name__ == stt.Capabilities.__name__ == "Capabilities"
