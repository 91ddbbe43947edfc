"""A mock agent turn from Python on two processors, quiet and busy, beside LangChain's chain.

Busy means two other processes of the same priority spin on the same two processors for the
whole measurement, as on a server doing other work: every thread wake-up then waits for a
processor, and a thread that spins for another only takes time from the busy processes and
from us. Both sides share the processors the same way, turn by turn.

Each mode prints:
  sequential turn        one awaited turn after another (four Python strategy calls each)
  100 concurrent turns   asyncio.gather of 100 turns, per turn
  wake-ups per turn      voluntary context switches of all our threads per sequential turn
  CPU per wall second    our process's CPU time over the wall time of the sequential turns
  host steal             time the hypervisor ran something else on our processors meanwhile

Goals: busy sequential >= 3 x LangChain with <= 3 wake-ups a turn; busy concurrent >= 20 x;
quiet sequential and concurrent >= 20 x; quiet CPU per wall second <= 1.5.
langchain-core is a benchmark-only peer, installed with pip when missing.
"""
import asyncio
import json
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = 5


def two_processors():
    cpus = sorted(os.sched_getaffinity(0))
    return cpus[-2:]


def measure(mode):
    """Runs in a child pinned to two processors; prints one JSON line of figures."""
    sys.path.insert(0, HERE)
    from agent_bench import bench_agent, langchain_chain

    async def main():
        bot = bench_agent()
        chain = langchain_chain()
        ours = lambda: bot.run_turn("hello")  # noqa: E731
        peer = lambda: chain.ainvoke({"input": "hello"})  # noqa: E731
        busy = mode == "busy"
        n_ours, n_peer = (400, 100) if busy else (2000, 200)
        for _ in range(50):
            await ours()
            await peer()

        async def sequential(turn, n):
            ru = resource.getrusage(resource.RUSAGE_SELF)
            cpu, start = time.process_time(), time.perf_counter()
            for _ in range(n):
                await turn()
            wall = time.perf_counter() - start
            woke = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw - ru.ru_nvcsw
            return wall / n, (time.process_time() - cpu) / wall, woke / n

        async def concurrent(turn, batches):
            start = time.perf_counter()
            for _ in range(batches):
                await asyncio.gather(*(turn() for _ in range(100)))
            return (time.perf_counter() - start) / (batches * 100)

        rows = {k: [] for k in ("seq", "cpu", "woke", "conc", "peer_seq", "peer_conc")}
        for _ in range(ROUNDS):
            s, c, w = await sequential(ours, n_ours)
            rows["seq"].append(s)
            rows["cpu"].append(c)
            rows["woke"].append(w)
            rows["conc"].append(await concurrent(ours, 4 if busy else 10))
            rows["peer_seq"].append((await sequential(peer, n_peer))[0])
            rows["peer_conc"].append(await concurrent(peer, 1 if busy else 2))
        print(json.dumps({k: statistics.median(v) for k, v in rows.items()}))

    asyncio.run(main())


HOG = "import os, sys\nos.sched_setaffinity(0, {int(c) for c in sys.argv[1:]})\nwhile True: pass\n"


def steal_ms(cpus):
    """Time the hypervisor gave our processors to someone else, in ms (Linux on a VM; 0 elsewhere)."""
    ticks = 0
    try:
        with open("/proc/stat") as f:
            for line in f:
                name, *fields = line.split()
                if name in {f"cpu{c}" for c in cpus} and len(fields) > 7:
                    ticks += int(fields[7])
    except OSError:
        return 0.0
    return ticks * 1000.0 / os.sysconf("SC_CLK_TCK")


def run_mode(mode, cpus):
    hogs = []
    if mode == "busy":
        hogs = [subprocess.Popen([sys.executable, "-c", HOG, *map(str, cpus)]) for _ in range(2)]
        time.sleep(0.5)
    try:
        code = (f"import os, sys; os.sched_setaffinity(0, {set(cpus)!r}); sys.path.insert(0, {HERE!r}); "
                f"import contention_bench; contention_bench.measure({mode!r})")
        stolen = steal_ms(cpus)
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
        stolen = steal_ms(cpus) - stolen
    finally:
        for h in hogs:
            h.kill()
            h.wait()
    figures = json.loads(out.strip().splitlines()[-1])
    figures["steal"] = stolen
    return figures


def main():
    cpus = two_processors()
    sys.path.insert(0, HERE)
    from agent_bench import langchain_chain
    langchain_chain()  # installs the peer before anything is timed
    print(f"processors {cpus}; busy = two spinning processes on them")
    print(f"{'':34} {'quiet':>24} {'busy':>24}")
    figures = {mode: run_mode(mode, cpus) for mode in ("quiet", "busy")}

    def row(name, fmt):
        print(f"{name:<34} {fmt(figures['quiet']):>24} {fmt(figures['busy']):>24}")

    row("sequential turn, ours", lambda f: f"{f['seq'] * 1e6:.1f} us")
    row("sequential turn, LangChain", lambda f: f"{f['peer_seq'] * 1e6:.1f} us")
    row("speed-up (goal 20 x / 3 x)", lambda f: f"{f['peer_seq'] / f['seq']:.2f} x")
    row("100 concurrent, ours per turn", lambda f: f"{f['conc'] * 1e6:.1f} us")
    row("100 concurrent, LangChain", lambda f: f"{f['peer_conc'] * 1e6:.1f} us")
    row("100 concurrent speed-up (goal 20 x)", lambda f: f"{f['peer_conc'] / f['conc']:.2f} x")
    row("wake-ups per sequential turn", lambda f: f"{f['woke']:.2f}")
    row("CPU per wall second, sequential", lambda f: f"{f['cpu']:.2f}")
    # On a virtual machine the host may run someone else on our processors: the figures of a
    # mode with much stolen time say more about the host than about either side.
    row("host steal during the mode", lambda f: f"{f['steal']:.0f} ms")


if __name__ == "__main__":
    main()
