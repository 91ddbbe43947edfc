"""The process around the engine: a forked pool of workers, and Ctrl-C during a blocking call."""
import multiprocessing as mp
import os
import signal
import threading

from kelvo_agents._native import callable as kc

double = kc.Callable.from_callable(lambda x, ctx: x * 2)


def work(x):
    # A forked child has none of the parent's engine threads: its first call starts its own.
    return double.call_sync(x)


if __name__ == "__main__":
    print(double.call_sync(1))
    with mp.get_context("fork").Pool(2) as pool:
        print(pool.map(work, [1, 2, 3]))

    # Ctrl-C while a blocking call waits: what it waited for is cancelled, and the call
    # raises KeyboardInterrupt.
    release = threading.Event()
    stuck = kc.Callable.from_callable(lambda x, ctx: release.wait(60))
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        stuck.call_sync(0)
    except KeyboardInterrupt:
        print("interrupted")
    release.set()  # the guest method that was running goes on to its end; its result is dropped
