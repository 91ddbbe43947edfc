"""The running host from Python.

gateway_10 / gateway_100:   Gateway.handle round trips per second with 10 and 100 running agents
                            (route, find the agent, ask its actor, block without the GIL).
gateway_100_threads4:       the same with four Python threads calling at once (their waits
                            overlap because the GIL is released while each one blocks).
spawn_to_first_reply:       microseconds from spawn_agent (the folder is loaded) to the first
                            preview; the agent is stopped after each sample.
"""
import statistics
import tempfile
import threading
import time
from pathlib import Path

from kelvo_agents._native import host


def make_root(base, n):
    root = Path(base) / "host"
    for i in range(n):
        d = root / "agents" / f"a{i}"
        (d / "skills" / "s").mkdir(parents=True)
        (d / "agent.yaml").write_text("model: m1\n")
        (d / "SOUL.md").write_text("---\nidentity: Ada\nstyle:\n  tone: warm\n---\nA calm voice.\n")
        (d / "RULES.md").write_text("- be kind\n- be brief\n")
        (d / "skills" / "s" / "SKILL.md").write_text("---\nname: s\n---\nDo s.\n")
    return root


def gateway_for(runtime, n):
    router = host.AgentRouter()
    for i in range(n):
        router.pin_channel(f"c{i}", f"a{i}")
        runtime.spawn_agent(f"a{i}")
    return host.Gateway(runtime, router)


def round_trips_per_second(gw, n, calls):
    start = time.perf_counter()
    for i in range(calls):
        gw.handle(f"c{i % n}", "p", "hi")
    return calls / (time.perf_counter() - start)


def threaded_round_trips_per_second(gw, n, calls, threads):
    def worker(offset):
        for i in range(calls):
            gw.handle(f"c{(i + offset) % n}", "p", "hi")

    ts = [threading.Thread(target=worker, args=(k * 13,)) for k in range(threads)]
    start = time.perf_counter()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return calls * threads / (time.perf_counter() - start)


def main():
    with tempfile.TemporaryDirectory() as base:
        root = make_root(base, 200)
        runtime = host.HostRuntime.start(host.HostConfig.load(root))
        for n in (10, 100):
            gw = gateway_for(runtime, n)
            round_trips_per_second(gw, n, 500)  # warm up
            rates = [round_trips_per_second(gw, n, 3000) for _ in range(3)]
            print(f"gateway_{n}: {statistics.median(rates):,.0f} round trips/s")
        gw = gateway_for(runtime, 100)
        rate = threaded_round_trips_per_second(gw, 100, 1500, 4)
        print(f"gateway_100_threads4: {rate:,.0f} round trips/s")
        runtime.shutdown()

        samples = []
        for i in range(100, 200):
            start = time.perf_counter()
            runtime.spawn_agent(f"a{i}").preview("hi")
            samples.append((time.perf_counter() - start) * 1e6)
            runtime.stop_agent(f"a{i}")
        print(f"spawn_to_first_reply: median {statistics.median(samples):.0f} us, "
              f"p90 {statistics.quantiles(samples, n=10)[-1]:.0f} us")
        runtime.shutdown()


if __name__ == "__main__":
    main()
