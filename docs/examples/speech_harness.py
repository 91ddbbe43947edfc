"""The speech-to-text harness: a recording streamed through a backend's live session into a
conversation of speaker-labelled turns, its event stream, and the store round trip."""
import asyncio

from kelvo_agents import AgentError
from kelvo_agents._native import stt, stt_harness


async def main():
    spec = stt_harness.SttHarnessSpec("standup", diarization="layered_mock", voice_mode="turn_based")
    print(spec)
    recording = stt.audio_pcm([0.1] * 48000, 16000, 1)  # three seconds of mono samples
    harness = stt_harness.SttHarness(spec, stt.mock_speech_to_text("let's start"), recording)
    print(harness)

    events = harness.events()  # subscribe before run() to see every event
    conversation = await harness.run()
    while True:
        event = await events.recv()
        print(event["kind"], {k: v for k, v in event.items() if k != "kind" and k != "turn"})
        if event["kind"] == "finished":
            break

    print(conversation.id.split(":")[0], conversation.backend, len(conversation.turns))
    turn = conversation.turns[0]
    print(turn, turn.speaker_kind, turn.state, turn.confidence)
    print(conversation.speaker_ids(), conversation.effective_label(0))
    conversation.rename_speaker(0, "Dana")
    print(conversation.effective_label(0), conversation.speaker_labels)
    print(conversation.to_turn_input())
    print(sorted(conversation.to_json()))
    print(stt_harness.store_roundtrip(conversation) == conversation.id)

    try:
        await harness.run()
    except AgentError as e:
        print("AgentError:", e)


asyncio.run(main())
