"""The process as a whole: interpreter exit while native work is in flight, the guest pool
under nesting and abandonment, fork, and Ctrl-C during a blocking call.

Every scenario runs in child interpreters: what is checked is that the child survives (exit
status 0), answers, or is interrupted, and a failure must not take the test run with it."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

RUNS = 20
HERE = os.path.dirname(os.path.abspath(__file__))


def spawn(code, env, **kw):
    # A session of its own, so that a child that hangs is killed with the processes it forked
    # (which would otherwise keep its output open).
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True, **kw)


def finish(proc, timeout):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        return None, out, err
    return proc.returncode, out, err


def run_parallel(code, env, runs=RUNS, timeout=120):
    """Runs `code` in `runs` child interpreters at once; gives (status, stdout, stderr) of each
    (status None: it had to be killed)."""
    procs = [spawn(code, env) for _ in range(runs)]
    deadline = time.monotonic() + timeout
    return [finish(p, max(1.0, deadline - time.monotonic())) for p in procs]


# ---------------------------------------------------------------------------------------
# Interpreter exit while daemon threads are inside a blocking call, or while Python code runs
# for a native caller. Each scenario defines `work()`, which is looped on daemon threads
# while the main thread returns.

HOST_SETUP = """
        import pathlib, tempfile
        from kelvo_agents._native import host
        root = pathlib.Path(tempfile.mkdtemp()) / "host"
        (root / "agents" / "ada").mkdir(parents=True)
        (root / "agents" / "ada" / "agent.yaml").write_text("model: m1\\n")
        (root / "AGENTS.md").write_text("## Defaults\\ndefault -> ada\\n")
        rt = host.HostRuntime.start(host.HostConfig.load(root))
        ada = rt.spawn_agent("ada")
"""

SLOW_PYTHON = """
        import time
        def slow(value=None):
            ready.set()
            end = time.time() + 3
            while time.time() < end:
                sum(range(1000))
                time.sleep(0.001)
            return value
"""

# The constructible harness (shadowed in the module by the key-built one) comes from the probe.
PROBE_HARNESS = """
        import asyncio
        import _native_probe as probe
        native = probe.native
        kh = native.harness
        def harness_run(termination, *bus):
            h = probe.ConstructibleHarness(kh.HarnessSpec("h", "1.0.0"),
                                           kh.loop_strategy_from_callable(native.callable.Callable.identity()),
                                           termination, *bus)
            def run():
                async def go():
                    return await h.run()
                asyncio.run(go())
            return run
"""

EXIT_SCENARIOS = {
    "call_sync": (4, """
        from kelvo_agents._native import callable as c
        cb = c.Callable.identity()
        def work():
            cb.call_sync(1)
    """),
    "agent status": (4, HOST_SETUP + """
        def work():
            ada.status()
    """),
    "agent preview": (4, HOST_SETUP + """
        def work():
            ada.preview("hi")
    """),
    "gateway handle": (4, HOST_SETUP + """
        gateway = host.Gateway(rt, host.build_router(host.load_agents_md(root / "AGENTS.md")))
        def work():
            gateway.handle("web", "alice", "hi")
    """),
    "spawn_agent": (4, HOST_SETUP + """
        def work():
            rt.spawn_agent("ada")
    """),
    "reload": (4, HOST_SETUP + """
        def work():
            rt.reload("ada")
    """),
    "hook dispatch": (4, """
        from kelvo_agents._native import host
        registry = host.HookRegistry()
        registry.register_builtin("redact_secrets", "on_reply", "post")
        dispatcher = host.HookDispatcher(registry)
        def work():
            dispatcher.dispatch("on_reply", "post", {"text": "api_key = abcd1234efgh"})
    """),
    "mcp call": (4, """
        from kelvo_agents._native import host
        bridge = host.McpBridge(host.MCPServerConfig("s", ["server"]))
        bridge.set_mock(lambda name, args: {"name": name})
        def work():
            bridge.call("t", {})
    """),
    "semantic split with a Python embedder": (8, """
        from kelvo_agents._native import embed, guest, ingest
        class Topics:
            def embed(self, text):
                return [1.0, 0.0] if "cat" in text else [0.0, 1.0]
        guest.register_embedder_factory("topics", Topics())
        splitter = ingest.semantic_splitter(embed.embedder_from_factory("topics"))
        doc = ingest.Document("d", "The cat sat. The cat slept. Rain fell. It kept raining.")
        def work():
            splitter.split(doc)
    """),
    "workflow predicate": (2, SLOW_PYTHON + """
        import asyncio
        from kelvo_agents._native import workflow as kw
        class Same:
            def call(self, value, ctx):
                return value
        kw.register_workflow_callable("same", Same())
        kw.register_workflow_predicate("slow", lambda value: slow(True))
        runner = kw.WorkflowRunner.from_dict({
            "id": "w", "entry": "a",
            "steps": {"a": {"kind": "invoke", "callable_key": "same"},
                      "b": {"kind": "branch", "predicate_key": "slow", "if_true": "c", "if_false": "c"},
                      "c": {"kind": "invoke", "callable_key": "same"}},
            "edges": [["a", "b"], ["b", "c"]]})
        def work():
            async def go():
                return await runner.run({"x": 1})
            asyncio.run(go())
    """),
    "termination truth test": (2, SLOW_PYTHON + PROBE_HARNESS + """
        class Answer:
            def __bool__(self):
                return slow(True)
        class Stop:
            def should_terminate(self, state):
                return Answer()
        native.guest.register_strategy_factory("termination", "slow", Stop())
        work = harness_run(kh.termination_from_factory("slow"))
    """),
    "bus subscriber fired by a native emitter": (2, SLOW_PYTHON + PROBE_HARNESS + """
        bus = native.observability.EventBus()
        bus.subscribe(lambda event: slow())
        work = harness_run(kh.iteration_cap(3), bus)
    """),
    "tool strategy result": (2, SLOW_PYTHON + """
        import asyncio
        import _native_probe as probe
        native = probe.native
        class Tools:
            def select(self, ctx, budget):
                slow()
                yield from ()
        native.guest.register_strategy_factory("tool", "slow", Tools())
        handle = native.strategy.tool_strategy_from_factory("slow")
        def work():
            async def go():
                return await probe.select(handle)
            asyncio.run(go())
    """),
    "policy evaluate": (2, SLOW_PYTHON + """
        import _native_probe as probe
        native = probe.native
        class Slow:
            def evaluate(self, policy, subject):
                slow()
                return native.strategy.PolicyDecision.allow()
        native.guest.register_strategy_factory("policy", "slow", Slow())
        handle = native.strategy.policy_strategy_from_factory("slow")
        policy = native.strategy.Policy()
        def work():
            probe.evaluate(handle, policy)
    """),
    "embedder dim": (2, SLOW_PYTHON + """
        from kelvo_agents._native import embed, guest
        class Slow:
            def dim(self):
                return slow(2)
        guest.register_embedder_factory("slow", Slow())
        e = embed.embedder_from_factory("slow")
        def work():
            e.dim()
    """),
    "vad is_speech with a Python detector": (8, """
        from kelvo_agents._native import guest, voice_extras
        class Pauses:
            def is_speech(self, frame, sample_rate):
                return sum(abs(x) for x in frame) > 0.1
        guest.register_vad_factory("pauses", Pauses())
        vad = voice_extras.vad_from_factory("pauses")
        def work():
            vad.is_speech([0.0, 0.3], 16000)
    """),
    "agent-SDK run with a Python backend": (2, SLOW_PYTHON + """
        import asyncio
        from kelvo_agents._native import agent_sdk, guest
        class Slow:
            async def run(self, options, prompt):
                slow()
                yield {"type": "result", "subtype": "success", "result": prompt, "num_turns": 1}
        guest.register_agent_sdk_factory("slow", Slow())
        harness = agent_sdk.AgentSdkHarness.from_python_backend("slow", {"id": "h", "default_model": "m1"})
        def work():
            async def go():
                return await harness.run({"prompt": "hi"})
            asyncio.run(go())
    """),
    "channel message answered by a Python agent": (2, SLOW_PYTHON + """
        import asyncio, itertools
        from kelvo_agents._native import callable as kc, channel as ch
        ids = itertools.count()
        def work():
            async def go():
                harness = ch.ChannelHarness()
                events = harness.events()
                web = ch.InMemoryProvider("web")
                await harness.attach_memory(web)
                await harness.open_thread("web", "alice", kc.lambda_(lambda m, ctx: slow("ok"), "slow"))
                web.push_inbound("alice", f"m{next(ids)}", "hello")
                while (await events.recv())["kind"] != "message_sent":
                    pass
                await harness.shutdown()
            asyncio.run(go())
    """),
    "sandbox run on the mock backend": (4, """
        import asyncio
        from kelvo_agents._native import sandbox
        client = sandbox.SandboxClient.local_default()
        def work():
            async def go():
                return await client.run({"language": "python", "code": "print(1)"})
            asyncio.run(go())
    """),
    "speech synthesis and transcription": (4, """
        import asyncio, sys
        sys.path.insert(0, SPEECH_TESTS)
        import _speech_probe as probe
        from speech_loopback import HttpLoopback
        http = HttpLoopback(lambda ex: (200, {"text": "hi"}))
        stt = probe.native.stt
        tts = probe.native.tts
        openai = probe.at_loopback(stt.stt_openai("sk-1"), http.url("/v1/"))
        def work():
            async def go():
                await openai.transcribe(stt.audio_bytes(b"RIFF----WAVE", "wav"))
                await tts.mock_tts().synthesize(tts.tts_request("hi", tts.voice_library("alpha")))
            asyncio.run(go())
    """),
    "live speech session capabilities": (4, """
        import asyncio
        from kelvo_agents._native import stt
        async def open_stream():
            return await stt.mock_speech_to_text("hello").open_stream(format="wav")
        live = asyncio.run(open_stream())
        def work():
            live.capabilities()
    """),
    "tracer with events queued": (0, """
        import time
        from kelvo_agents._native import guest, observability as obs
        class Tracer:
            def on_event(self, event):
                time.sleep(0.01)
        guest.register_tracer_factory("t", Tracer())
        bus = obs.EventBus()
        for _ in range(4):
            bus.attach_tracer(obs.tracer_from_factory("t"))
        for _ in range(200):
            bus.emit_tool_invoked("calc", 1, 2, True)
        ready.set()
        def work():
            pass
    """),
}

# `ready` is set once the work is under way: after a first round of a blocking call, or when
# the slow Python code has begun. A scenario without threads leaves at once.
EXIT_HEAD = """
    import threading
    ready = threading.Event()
"""

EXIT_TAIL = """
    import time
    def loop():
        while True:
            work()
            ready.set()
    for _ in range(THREADS):
        threading.Thread(target=loop, daemon=True).start()
    assert ready.wait(30)
    time.sleep(0.2 if THREADS else 0)
    print("leaving", flush=True)
"""


def assert_every_run_left(results):
    bad = [(status, err[-600:]) for status, out, err in results if status != 0 or "leaving" not in out]
    assert not bad, f"{len(bad)} of {RUNS} runs failed; first: {bad[0]}"


@pytest.mark.parametrize("name", list(EXIT_SCENARIOS))
def test_the_interpreter_exits_cleanly_with_native_work_in_flight(name, package_env):
    threads, setup = EXIT_SCENARIOS[name]
    code = textwrap.dedent(EXIT_HEAD) + textwrap.dedent(setup) + textwrap.dedent(EXIT_TAIL).replace("THREADS", str(threads))
    code = code.replace("SPEECH_TESTS", repr(HERE))
    assert_every_run_left(run_parallel(code, package_env))


# Thousands of transcriptions asked for at once keep the HTTP thread setting up transfers (each
# multipart boundary draws random bytes from the TLS library) while the process exits, which is
# when the TLS library frees its state.
TRANSFER_FLOOD = """
    import asyncio, sys, threading, time
    sys.path.insert(0, SPEECH_TESTS)
    import _speech_probe as probe
    from speech_loopback import HttpLoopback
    http = HttpLoopback(lambda ex: (200, {"text": "hi"}))
    stt = probe.native.stt
    openai = probe.at_loopback(stt.stt_openai("sk-1"), http.url("/v1/"))
    started = threading.Event()
    def flood():
        async def go():
            started.set()
            await asyncio.gather(*[openai.transcribe(stt.audio_bytes(b"RIFF----WAVE", "wav")) for _ in range(3000)])
        asyncio.run(go())
    threading.Thread(target=flood, daemon=True).start()
    assert started.wait(30)
    time.sleep(0.2)
    print("leaving", flush=True)
"""


def test_the_interpreter_exits_cleanly_while_the_http_thread_sets_up_transfers(package_env):
    assert_every_run_left(run_parallel(TRANSFER_FLOOD.replace("SPEECH_TESTS", repr(HERE)), package_env))


# ---------------------------------------------------------------------------------------
# The guest pool: callers whose guest itself makes a blocking guest call need two pool
# threads each at once; guests abandoned by their callers keep theirs. Neither may stop the
# pool from running new work.

# Each of N callers calls an outer guest that waits until all N have arrived (so that every
# caller's guest holds a pool thread), then makes a nested blocking guest call; `call(i)`
# answers i + 1 when all goes well. Then an unrelated call must answer 42.
NESTED_HEAD = """
    import sys, threading
    N = int(sys.argv[1])
    arrived = []
    go = threading.Event()
    def arrive(i):
        arrived.append(i)
        if len(arrived) == N:
            go.set()
        go.wait(15)
"""

NESTED_TAIL = """
    results = {}
    def caller(i):
        try:
            results[i] = call(i)
        except Exception as e:
            results[i] = repr(e)
    threads = [threading.Thread(target=caller, args=(i,), daemon=True) for i in range(N)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    print(sum(1 for i, r in results.items() if r == i + 1), "answered", flush=True)
    print(unrelated(), flush=True)
"""

NESTED = {
    # A guest that calls call_sync on another guest; each caller gives up after 40 s.
    "callables": """
        from kelvo_agents._native import callable as kc
        inner = kc.Callable.from_callable(lambda x, ctx: x + 1)
        def outer_fn(x, ctx):
            arrive(x)
            return inner.call_sync(x)
        outer = kc.with_timeout(kc.Callable.from_callable(outer_fn), 40_000)
        call = outer.call_sync
        unrelated = lambda: kc.Callable.from_callable(lambda x, ctx: x * 2).call_sync(21)
    """,
    # An MCP handler that calls another bridge.
    "bridges": """
        from kelvo_agents._native import host
        def bridge(name, handler):
            b = host.McpBridge(host.MCPServerConfig(name, [name]))
            b.set_mock(handler)
            return b
        inner = bridge("inner", lambda name, args: {"n": args["n"] + 1})
        def outer_handler(name, args):
            arrive(args["n"])
            return inner.call(name, args)
        outer = bridge("outer", outer_handler)
        call = lambda i: outer.call("t", {"n": i})["n"]
        unrelated = lambda: bridge("other", lambda name, args: 42).call("t", {})
    """,
}


@pytest.mark.parametrize("kind, callers", [("callables", 255), ("callables", 256), ("callables", 257),
                                           ("callables", 600), ("bridges", 600)])
def test_nested_guest_calls_never_starve_the_pool(kind, callers, package_env):
    code = textwrap.dedent(NESTED_HEAD) + textwrap.dedent(NESTED[kind]) + textwrap.dedent(NESTED_TAIL)
    proc = subprocess.Popen([sys.executable, "-c", code, str(callers)], env=package_env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    status, out, err = finish(proc, 120)
    assert status == 0, err[-2000:]
    assert out.split("\n")[:2] == [f"{callers} answered", "42"], err[-2000:]


def test_abandoned_guests_leave_room_for_new_work(package_env):
    code = """
        import threading
        from kelvo_agents._native import callable as kc
        release = threading.Event()
        # Long enough for every call to have started (each waits its turn in the lane until the
        # one before it has blocked past the lane's bound) before any is abandoned.
        stuck = kc.with_timeout(kc.Callable.from_callable(lambda x, ctx: release.wait(60)), 2000)
        failures = []
        def caller():
            try:
                stuck.call_sync(0)
            except Exception as e:
                failures.append(type(e).__name__)
        threads = [threading.Thread(target=caller) for _ in range(300)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        print(len(failures), "abandoned", flush=True)
        print(kc.Callable.from_callable(lambda x, ctx: x * 2).call_sync(21), flush=True)
        release.set()
    """
    env = dict(package_env, KELVO_LOG="warn")
    proc = spawn(code, env)
    status, out, err = finish(proc, 90)
    assert status == 0, err[-2000:]
    assert out.split("\n")[:2] == ["300 abandoned", "42"]
    # Growing past its usual size is worth a word: the pool says how many threads it runs.
    assert "kelvo_agents_py::guest_pool" in err and "threads=257" in err, err[-2000:]


# ---------------------------------------------------------------------------------------
# Fork: a child started by the "fork" method after the parent used the engine has none of
# the parent's threads; its first call must start its own.

def test_forked_workers_make_their_first_calls(package_env):
    code = """
        import asyncio, multiprocessing as mp
        from kelvo_agents._native import callable as kc

        def work(x):
            double = kc.Callable.from_callable(lambda v, ctx: v * 2)
            async def awaited():
                return await double.call(x)
            return double.call_sync(x), asyncio.run(awaited())

        if __name__ == "__main__":
            print(kc.Callable.identity().call_sync(1), flush=True)
            async def warm():
                return await kc.Callable.identity().call(2)
            print(asyncio.run(warm()), flush=True)
            with mp.get_context("fork").Pool(2) as pool:
                print(pool.map(work, [1, 2, 3, 4]), flush=True)
    """
    results = run_parallel(code, package_env, runs=4, timeout=60)
    for status, out, err in results:
        assert status == 0, err[-2000:]
        assert out.split("\n")[:3] == ["1", "2", "[(2, 2), (4, 4), (6, 6), (8, 8)]"]


@pytest.mark.parametrize("in_flight", [1, 100])
def test_a_fork_does_not_wait_for_guest_calls_that_need_the_lock_it_holds(in_flight, package_env):
    # The forking thread holds the interpreter lock through fork(): a guest call waiting for it
    # cannot reach a quiet point before the fork is over, and the fork must not wait for one.
    code = f"""
        import asyncio, os, threading, time
        from kelvo_agents._native import callable as kc
        stop = threading.Event()
        def background():
            async def go():
                f = kc.lambda_(lambda x, ctx: x)
                while not stop.is_set():
                    await asyncio.gather(*(f.call(i) for i in range({in_flight})))
            asyncio.run(go())
        t = threading.Thread(target=background)
        t.start()
        time.sleep(0.2)
        took = []
        for _ in range(15):
            start = time.monotonic()
            pid = os.fork()
            if pid == 0:
                os._exit(0 if kc.lambda_(lambda x, ctx: x + 1).call_sync(1) == 2 else 1)
            took.append(time.monotonic() - start)
            assert os.waitpid(pid, 0)[1] == 0
        stop.set()
        t.join()
        print(" ".join(f"{{x:.3f}}" for x in took))
    """
    results = run_parallel(code, package_env, runs=4, timeout=120)
    took = []
    for status, out, err in results:
        assert status == 0, err[-2000:]
        took += [float(x) for x in out.strip().splitlines()[-1].split()]
    assert len(took) == 60
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        return  # a sanitized fork copies the page tables of the shadow memory: its time is its own
    # A fork that waited for such a call waited the whole bound (0.2 s): before, 6 of 15 did with
    # one call in flight, nearly all with 100. A loaded machine may stall a few forks on its own.
    slow = [x for x in took if x >= 0.19]
    assert len(slow) <= 4, slow


def test_a_fork_while_the_first_guest_calls_start_leaves_the_child_a_lane_of_its_own(package_env):
    # The guest lane is made by the first guest call, on an engine thread that may be making it
    # while the main thread's fork waits for the quiet point. The child once got the parent's
    # lane as it was, held by a thread it does not have, and its own call waited for ever.
    # A fork that took the quiet point's whole bound (0.2 s) may have gone ahead with an engine
    # thread inside a lock the child then needs (the sanitizers' allocators have no fork
    # handlers): a child of such a fork that hangs proves nothing.
    code = """
        import asyncio, os, threading, time
        from kelvo_agents._native import callable as kc
        started = threading.Event()
        def background():
            async def go():
                f = kc.lambda_(lambda x, ctx: x)
                calls = [f.call(i) for i in range(100)]
                started.set()
                await asyncio.gather(*calls)
            asyncio.run(go())
        t = threading.Thread(target=background)
        t.start()
        started.wait()
        before = time.monotonic()
        pid = os.fork()
        if pid == 0:
            os._exit(0 if kc.lambda_(lambda x, ctx: x + 1).call_sync(1) == 2 else 1)
        took = time.monotonic() - before
        deadline = time.monotonic() + 30
        while True:
            got, status = os.waitpid(pid, os.WNOHANG)
            if got:
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                if took >= 0.2:
                    print("the child hung after a fork that may have gone ahead at its bound", flush=True)
                    os._exit(0)
                print("the child's call never ended", flush=True)
                os._exit(1)
            time.sleep(0.01)
        t.join()
        print("child exit status", status)
        os._exit(0 if status == 0 else 1)
    """
    for status, out, err in run_parallel(code, package_env, runs=RUNS, timeout=120):
        assert status == 0, (out + err)[-2000:]


def test_a_forked_child_starts_its_own_host_and_refuses_the_parents_agents(package_env):
    code = HOST_SETUP + """
        import multiprocessing as mp, time
        def child(_):
            started = time.monotonic()
            try:
                ada.preview("hi")  # the parent's actor does not run here
                refused = "answered"
            except RuntimeError as e:
                refused = str(e)
            prompt = time.monotonic() - started < 5
            own = host.HostRuntime.start(host.HostConfig.load(root))
            answer = own.spawn_agent("ada").status().rules_count
            own.shutdown()
            return refused, prompt, answer
        if __name__ == "__main__":
            print(ada.status().rules_count, flush=True)
            with mp.get_context("fork").Pool(2) as pool:
                print(pool.map(child, [0, 1]), flush=True)
            rt.shutdown()
    """
    proc = spawn(code, package_env)
    status, out, err = finish(proc, 60)
    assert status == 0, err[-2000:]
    lines = out.split("\n")
    assert lines[0] == "0"
    assert lines[1] == str([("actor system error: agent ada dropped before reply", True, 0)] * 2)


def test_a_forked_child_refuses_the_parents_speech_clients_and_makes_its_own(package_env):
    code = """
        import asyncio, multiprocessing as mp, sys, time
        sys.path.insert(0, SPEECH_TESTS)
        import _speech_probe as probe
        from speech_loopback import HttpLoopback
        stt = probe.native.stt
        http = HttpLoopback(lambda ex: (200, {"text": "hi"}))
        audio = stt.audio_bytes(b"RIFF----WAVE", "wav")
        def client():
            return probe.at_loopback(stt.stt_openai("sk-1"), http.url("/v1/"))
        async def text_of(backend):
            return (await backend.transcribe(audio)).text
        parents = client()
        def child(_):
            async def go():
                started = time.monotonic()
                try:
                    refused = await asyncio.wait_for(text_of(parents), 10)
                except RuntimeError as e:
                    refused = str(e)
                prompt = time.monotonic() - started < 5
                return refused, prompt, await text_of(client())
            return asyncio.run(go())
        if __name__ == "__main__":
            print(asyncio.run(text_of(parents)), flush=True)
            with mp.get_context("fork").Pool(2) as pool:
                print(pool.map(child, [0, 1]), flush=True)
    """.replace("SPEECH_TESTS", repr(HERE))
    proc = spawn(code, package_env)
    status, out, err = finish(proc, 60)
    assert status == 0, err[-2000:]
    refused = "transport error: openai POST: the HTTP client was made before this process was forked; make a new one here"
    assert out.split("\n")[:2] == ["hi", str([(refused, True, "hi")] * 2)], err[-2000:]


# Live sessions made in the parent, used in a child forked with os.fork: those whose tasks stay
# behind in the parent refuse their first push and their first read at once, their close still
# succeeds, and the mock sessions, which have no task, work on.
FORKED_SESSIONS = """
    import asyncio, json, os, sys, time
    sys.path.insert(0, SPEECH_TESTS)
    import _speech_probe as speech
    import _native_probe as realtime
    from speech_loopback import WsLoopback
    stt, listening = speech.native.stt, speech.native.voice
    tts, speaking = realtime.native.tts, realtime.native.voice

    def quiet(peer):
        while peer.read() is not None:
            pass
    ws = WsLoopback(quiet)

    async def make():
        made = {}
        for name, factory, path in (("deepgram", stt.stt_deepgram, "/v1/listen"),
                                    ("assemblyai", stt.stt_assemblyai, "/v2/realtime")):
            service = speech.at_loopback(factory("k"), "http://127.0.0.1:9/v1/", ws_url=ws.url(path))
            made[name] = await service.open_stream(format="wav")
        for kind in ("gemini_live", "openai_realtime", "elevenlabs_convai"):
            made[kind] = await realtime.realtime_backend(kind, ws.url("/live"), "k").open_realtime()
        heard = await stt.mock_speech_to_text().open_stream()
        made["voice session"] = listening.VoiceSession.open(heard, listening.VoiceMode.live())
        unified = await speaking.Conversation.open_unified_realtime(tts.mock_tts(), speaking.noop_agent())
        made["unified conversation"] = (unified, unified.events())
        turns = speaking.Conversation.open_turn_based(tts.mock_tts(), speaking.noop_agent())
        made["turn-based events"] = (turns, turns.events())
        made["mock live"] = await stt.mock_speech_to_text().open_stream()
        made["mock realtime"] = await tts.mock_tts().open_realtime()
        return made

    async def outcome(awaitable):
        started = time.monotonic()
        try:
            text = repr(await asyncio.wait_for(awaitable, 20))
        except RuntimeError as e:
            text = str(e)
        except StopAsyncIteration:
            text = "end"
        except asyncio.TimeoutError:
            text = "no answer"
        return text if time.monotonic() - started < 5 else "late: " + text

    async def use(made):
        out = {}
        for name in ("deepgram", "assemblyai", "gemini_live", "openai_realtime", "elevenlabs_convai"):
            s = made[name]
            events = s.events()
            out[name] = [await outcome(s.push_audio(b"\\0\\1")), await outcome(events.__anext__()),
                         await outcome(events.__anext__()), await outcome(s.close())]
        events = made["voice session"].events()
        out["voice session"] = [await outcome(events.__anext__()), await outcome(events.__anext__()),
                                await outcome(made["voice session"].close())]
        conv, events = made["unified conversation"]
        out["unified conversation"] = [await outcome(conv.feed(b"\\0")), await outcome(events.__anext__()),
                                       await outcome(events.__anext__()), await outcome(conv.close())]
        conv, events = made["turn-based events"]
        out["turn-based events"] = [await outcome(events.__anext__()), await outcome(events.__anext__()),
                                    await outcome(conv.push_text("hi"))]
        live = made["mock live"]
        out["mock live"] = [await outcome(live.push_audio(b"\\0" * 8)), await outcome(live.events().__anext__()),
                            await outcome(live.close())]
        session = made["mock realtime"]
        out["mock realtime"] = [await outcome(session.push_text("hi")), await outcome(session.events().__anext__())]
        return out

    made = asyncio.run(make())
    pid = os.fork()
    if pid == 0:
        try:
            print(json.dumps(asyncio.run(use(made))), flush=True)
        finally:
            os._exit(0)
    _, status = os.waitpid(pid, 0)
    # The parent's own sessions are untouched by what the child did.
    async def still():
        return await outcome(made["deepgram"].push_audio(b"\\0")), await outcome(made["mock realtime"].push_text("hi"))
    print(json.dumps([os.waitstatus_to_exitcode(status), asyncio.run(still())]), flush=True)
"""


def test_a_forked_child_refuses_the_parents_live_sessions_at_once(package_env):
    import json

    proc = spawn(FORKED_SESSIONS.replace("SPEECH_TESTS", repr(HERE)), package_env)
    status, out, err = finish(proc, 120)
    assert status == 0, err[-2000:]
    lines = out.split("\n")
    forked = " was made before this process was forked; make a new one here"
    refused = {
        "deepgram": "transport error: deepgram: the live session" + forked,
        "assemblyai": "transport error: assemblyai: the live session" + forked,
        "gemini_live": "transport error: gemini live: the realtime session" + forked,
        "openai_realtime": "transport error: openai realtime: the realtime session" + forked,
        "elevenlabs_convai": "transport error: convai: the realtime session" + forked,
    }
    expected = {name: [text, text, "end", "None"] for name, text in refused.items()}
    voice_refused = "transport error: the voice session" + forked
    conversation_refused = "transport error: the conversation" + forked
    expected["voice session"] = [voice_refused, "end", "None"]
    expected["unified conversation"] = [conversation_refused, conversation_refused, "end", "None"]
    expected["turn-based events"] = [conversation_refused, "end", "None"]
    expected["mock live"] = ["None", 'StreamEvent.Partial("(partial 8)")', "None"]
    expected["mock realtime"] = ["None", "RealtimeEvent.outbound_text"]
    assert json.loads(lines[0]) == expected, err[-2000:]
    assert json.loads(lines[1]) == [0, ["None", "None"]]


# Each defines `async def use()`, run once in the parent and then in forked children; what it
# answers must be the same everywhere.
FORKED_USES = {
    "channel": """
        from kelvo_agents._native import callable as kc, channel as ch
        async def use():
            harness = ch.ChannelHarness()
            events = harness.events()
            web = ch.InMemoryProvider("web")
            await harness.attach_memory(web)
            await harness.open_thread("web", "alice", kc.lambda_(lambda m, ctx: "ok", "agent"))
            web.push_inbound("alice", "m1", "hi")
            while (await events.recv())["kind"] != "message_sent":
                pass
            messages = [m["content"]["text"] for m in await harness.list_messages("web#alice", 0)]
            await harness.shutdown()
            return messages
    """,
    "sandbox": """
        from kelvo_agents._native import sandbox
        async def use():
            out = await sandbox.SandboxClient.local_default().run({"language": "python", "code": "print(1)"})
            return out["stdout"], out["exit_code"]
    """,
    "agent SDK": """
        from kelvo_agents._native import agent_sdk
        async def use():
            return (await agent_sdk.AgentSdkHarness.mock().run("2 + 2?"))["result"]
    """,
    "coding CLI": """
        import os, pathlib, tempfile
        from kelvo_agents._native import coding_cli
        root = pathlib.Path(tempfile.mkdtemp())
        (root / "claude").write_text("#!/bin/sh\\necho '{\\"type\\":\\"result\\",\\"result\\":\\"done\\",\\"is_error\\":false}'\\n")
        (root / "claude").chmod(0o755)
        os.environ["PATH"] = f"{root}{os.pathsep}{os.environ['PATH']}"
        async def use():
            harness = coding_cli.CodingCliHarness.local_default()
            result = await harness.run_headless({"vendor": "claude", "workdir": str(root), "prompt": "hi"})
            return result["final_text"], result["exit_code"]
    """,
    "speech": """
        from kelvo_agents._native import stt, tts, voice
        async def use():
            live = await stt.mock_speech_to_text().open_stream()
            await live.push_audio(b"\\0" * 3200)
            await live.finish()
            await live.close()
            turns = [repr(e) async for e in voice.VoiceSession.open(live, voice.VoiceMode.live()).events()]
            out = await tts.mock_tts().synthesize(tts.tts_request("hi", tts.voice_library("alpha")))
            return turns, out.sample_rate
    """,
}


@pytest.mark.parametrize("name", list(FORKED_USES))
def test_a_forked_child_uses_each_submodule_afresh(name, package_env):
    code = FORKED_USES[name] + """
        import asyncio, multiprocessing as mp
        def child(_):
            return asyncio.run(use())
        if __name__ == "__main__":
            print(repr(asyncio.run(use())), flush=True)
            with mp.get_context("fork").Pool(2) as pool:
                print(repr(pool.map(child, [0, 1])), flush=True)
    """
    proc = spawn(code, package_env)
    status, out, err = finish(proc, 60)
    assert status == 0, err[-2000:]
    first, forked = out.split("\n")[:2]
    assert forked == f"[{first}, {first}]", err[-2000:]


# ---------------------------------------------------------------------------------------
# Ctrl-C while the main thread waits in a blocking call.

INTERRUPTED = {
    "call_sync on a blocked guest": """
        import threading
        from kelvo_agents._native import callable as kc
        release = threading.Event()
        blocked = kc.Callable.from_callable(lambda x, ctx: release.wait(120))
        def wait():
            blocked.call_sync(1)
    """,
    "blocking host call": """
        import threading
        from kelvo_agents._native import host
        release = threading.Event()
        bridge = host.McpBridge(host.MCPServerConfig("s", ["server"]))
        bridge.set_mock(lambda name, args: release.wait(120))
        def wait():
            bridge.call("t", {})
    """,
    "vad is_speech while another thread holds the detector": """
        import threading
        from kelvo_agents._native import guest, voice_extras
        release = threading.Event()
        holding = threading.Event()
        class Held:
            def is_speech(self, frame, sample_rate):
                if threading.current_thread() is not threading.main_thread():
                    holding.set()
                    release.wait(120)
                return True
        guest.register_vad_factory("held", Held())
        vad = voice_extras.vad_from_factory("held")
        threading.Thread(target=vad.is_speech, args=([0.0], 16000), daemon=True).start()
        assert holding.wait(30)
        def wait():
            vad.is_speech([0.0], 16000)
    """,
    "a live speech session's capabilities behind a pending push": """
        import asyncio, sys, threading
        sys.path.insert(0, SPEECH_TESTS)
        import _speech_probe as probe
        from speech_loopback import WsLoopback
        stt = probe.native.stt
        release = threading.Event()
        holding = threading.Event()
        ws = WsLoopback(lambda peer: release.wait(120))  # never reads: pushes back up
        s = probe.at_loopback(stt.stt_deepgram("k"), "http://127.0.0.1:9/v1/", ws_url=ws.url("/v1/listen"))
        opened = []
        def pusher():
            async def go():
                live = await s.open_stream(format="wav")
                opened.append(live)
                while True:
                    push = asyncio.ensure_future(live.push_audio(b"\\0" * (1 << 22)))
                    done, _ = await asyncio.wait([push], timeout=0.5)
                    if not done:
                        holding.set()  # this push holds the session until the peer reads
                        await push
            asyncio.run(go())
        threading.Thread(target=pusher, daemon=True).start()
        assert holding.wait(30)
        def wait():
            opened[0].capabilities()
    """,
}

# The first blocking call imports asyncio. A Ctrl-C that lands in an import is the interpreter's
# own business: a KeyboardInterrupt out of an eval() (namedtuple makes its classes so) marks the
# process to end by SIGINT even when the caller catches it, and one inside the import machinery
# can leave a module lock held. A loaded machine may take longer than the wait before the signal
# to get through those imports, so they are made before "ready".
INTERRUPTED_TAIL = """
    import asyncio, contextvars, time
    print("ready", flush=True)
    started = time.monotonic()
    try:
        wait()
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted after", round(time.monotonic() - started, 1), flush=True)
    release.set()
"""


@pytest.mark.parametrize("name", list(INTERRUPTED))
def test_ctrl_c_interrupts_a_blocking_call_promptly(name, package_env):
    code = textwrap.dedent(INTERRUPTED[name]) + textwrap.dedent(INTERRUPTED_TAIL)
    proc = spawn(code.replace("SPEECH_TESTS", repr(HERE)), package_env)
    assert proc.stdout.readline().strip() == "ready"
    time.sleep(0.3)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    status, out, err = finish(proc, 30)
    assert status == 0, err[-2000:]
    assert out.startswith("interrupted after"), (out, err[-2000:])
    assert time.monotonic() - sent < 5


# ---------------------------------------------------------------------------------------
# First uses on many threads at once. What the bridge makes on its first use (its future
# class, the helper that awaits any awaitable, looked-up asyncio functions) runs Python code,
# during which the interpreter hands the GIL around: threads that arrive meanwhile must
# neither wait for good nor get a second, different class.

FIRST_USES = """
    import asyncio, sys, threading
    from kelvo_agents._native import callable as kc
    sys.setswitchinterval(1e-6)
    class Later:
        def __await__(self):
            yield from asyncio.sleep(0).__await__()
            return "later"
    async def acoro(x, ctx):
        return await Later()
    go = threading.Barrier(8)
    kinds = []
    def work():
        async def run():
            fut = kc.lambda_(acoro).call(1)
            kinds.append(type(fut))
            return await fut
        go.wait()
        assert asyncio.run(run()) == "later"
    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(kinds) == 8 and len(set(kinds)) == 1, kinds
    print("ok", flush=True)
"""


def test_first_uses_on_many_threads_at_once_neither_hang_nor_differ(package_env):
    results = run_parallel(FIRST_USES, package_env, timeout=60)
    bad = [(status, err[-600:]) for status, out, err in results if status != 0 or "ok" not in out]
    assert not bad, f"{len(bad)} of {RUNS} runs failed; first: {bad[0]}"
