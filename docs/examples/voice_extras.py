"""Voice-activity detection, diarization and phonemization: the built-in components and ones
written in Python."""
import asyncio

import kelvo_agents
from kelvo_agents._native import guest, voice_extras


class Pauses:
    """A detector written in Python: speech when any sample is louder than 0.1."""

    def is_speech(self, frame, sample_rate):
        return any(abs(s) > 0.1 for s in frame)


class TwoSpeakers:
    """A diarizer written in Python: spans as (start_ms, end_ms, speaker_id[, confidence])."""

    async def diarize(self, samples, sample_rate, channels):
        half = len(samples) * 1000 // (2 * sample_rate * channels)
        return [(0, half, 0, 0.9), (half, 2 * half, 1)]


class NoSpeaker:
    def diarize(self, samples, sample_rate, channels):
        return [(0, 10)]  # a span needs a speaker


class Letters:
    def phonemize(self, text, language):
        return {"ipa": text.replace(" ", ""), "tokens": text.split()}


async def main():
    # Voice-activity detection by energy: speech once the RMS level reaches the threshold.
    vad = voice_extras.energy_vad(threshold=0.5)
    print(vad, vad.is_speech([0.5, -0.5], 16000), vad.is_speech([0.25, -0.25], 16000), vad.is_speech([], 16000))

    # The mock diarizer: spans of chunk_secs seconds, speakers taking turns.
    diarizer = voice_extras.mock_diarizer(chunk_secs=2.5, n_speakers=2)
    for span in await diarizer.diarize([0.0] * 96000, 16000):
        print(span)
    try:
        voice_extras.mock_diarizer(chunk_secs=0)
    except ValueError as e:
        print("refused:", e)

    # The mock phonemizer: every character that is not white space is a token.
    phonemes = await voice_extras.mock_phonemizer().phonemize("a b")
    print(phonemes, phonemes.ipa, phonemes.tokens)

    # Components written in Python, registered under a key.
    guest.register_vad_factory("pauses", Pauses())
    print(voice_extras.vad_from_factory("pauses").is_speech([0.0, 0.3], 16000))
    guest.register_diarizer_factory("two", TwoSpeakers())
    print(await voice_extras.diarizer_from_factory("two").diarize([0.0] * 32000, 16000))
    guest.register_phonemizer_factory("letters", Letters())
    print(await voice_extras.phonemizer_from_factory("letters").phonemize("h e y", "en-us"))

    # A result of the wrong shape raises AgentError naming the step.
    guest.register_diarizer_factory("wrong", NoSpeaker())
    try:
        await voice_extras.diarizer_from_factory("wrong").diarize([0.0], 16000)
    except kelvo_agents.AgentError as e:
        print("failed:", e)


asyncio.run(main())
