"""Building text-to-speech backends. Factories never contact a service: keys are resolved and
refusals made when a call needs them, so everything below runs without a network."""
import asyncio

from kelvo_agents._native import stt, tts


async def main():
    # The cloud backends take a key source: "env:NAME", "file:PATH", or the key itself.
    openai = tts.tts_openai("env:KELVO_EXAMPLE_UNSET_KEY", voice="nova", response_format="opus")
    eleven = tts.tts_elevenlabs("env:KELVO_EXAMPLE_UNSET_KEY", output_format="pcm_22050")
    print(openai.backend_kind(), openai.transport_kind(), eleven.backend_kind(), eleven.transport_kind())

    request = tts.tts_request("Hello there", tts.voice_library("alloy"), rate=1.25, style="cheerful")
    try:
        await openai.synthesize(request)
    except RuntimeError as e:
        print("openai:", e)  # the variable is not set

    # What a backend cannot serve is refused before any other work.
    for backend, req in [(openai, tts.sfx_request("rain on a tin roof", duration_secs=3.0)),
                         (openai, tts.tts_request("hi", tts.voice_cloned(stt.audio_file("my-voice.wav")))),
                         (eleven, tts.tts_request("hi", tts.voice_described("a calm narrator"))),
                         (eleven, tts.dialogue_request([("a", "hi"), ("b", "hello")],
                                                       [("a", tts.voice_library("v1")), ("b", tts.voice_library("v2"))]))]:
        try:
            await backend.synthesize(req)
        except RuntimeError as e:
            print(backend.backend_kind(), "->", e)

    # The local engines are present as stubs that name the build feature they need.
    for backend in (tts.tts_kokoro("model.onnx", "voices.bin"), tts.tts_piper(), tts.tts_moss(), tts.tts_xtts()):
        try:
            await backend.synthesize(tts.tts_request("hi", tts.voice_library("af_sky")))
        except RuntimeError as e:
            print(backend.backend_kind(), "->", e)

    try:
        tts.tts_moss(model_variant="huge")
    except ValueError as e:
        print(e)

    # The speaking tool as Python sees it: its descriptor.
    speak = tts.speak_tool(tts.mock_tts())
    print(speak, speak.schema().to_dict()["required"])
    skill = tts.voice_speak_skill(tts.mock_tts())
    print(skill.id, skill.tool_overlay, skill.keywords)
    response = tts.voice_response_skill(stt.mock_speech_to_text("hello"), tts.mock_tts())
    print(response.id, response.tool_overlay, response.priority)


asyncio.run(main())
