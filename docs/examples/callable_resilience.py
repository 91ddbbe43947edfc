"""Retry, timeout, fallbacks and run configuration wrap any callable."""
import asyncio

from kelvo_agents import AgentError
from kelvo_agents._native import callable as kc


class Flaky:
    """Fails the first `failures` calls, then answers."""

    def __init__(self, failures):
        self.failures = failures
        self.calls = 0

    def __call__(self, x, ctx):
        self.calls += 1
        if self.calls <= self.failures:
            raise ConnectionError(f"attempt {self.calls} failed")
        return f"ok after {self.calls} calls"


async def never_finishes(x, ctx):
    await asyncio.Event().wait()


async def main():
    # Retry: every error is retried, with a growing backoff between attempts.
    flaky = Flaky(failures=2)
    retried = kc.with_retry(kc.lambda_(flaky, "flaky"), max_attempts=3, initial_backoff_ms=1)
    print(retried.label, "->", await retried.call(None))

    hopeless = kc.with_retry(kc.lambda_(Flaky(failures=5), "flaky"), max_attempts=2, initial_backoff_ms=1)
    try:
        await hopeless.call(None)
    except AgentError as e:
        print("gave up:", e)  # the last attempt's error, unchanged

    # Timeout: the inner call is dropped when the deadline passes.
    slow = kc.with_timeout(kc.lambda_(never_finishes, "slow"), 50)
    try:
        await slow.call(None)
    except AgentError as e:
        print(slow.label, "->", e)

    # Fallbacks: the alternates are tried in order until one succeeds.
    def broken(x, ctx):
        raise RuntimeError("primary is down")

    backup = kc.lambda_(lambda x, ctx: "served by the backup", "backup")
    safe = kc.with_fallbacks(kc.lambda_(broken, "primary"), [backup])
    print(safe.label, "->", await safe.call(None))

    # Run configuration: the run name and tags are appended to the trace the inner callable sees.
    traced = kc.with_config(kc.lambda_(lambda x, ctx: ctx["trace"], "inner"), run_name="nightly", tags=["batch"])
    print(traced.label, "->", await traced.call(None, {"trace": ["caller"]}))

    # Decorators nest, and so do their labels.
    print(kc.with_retry(kc.with_timeout(backup, 1000)).label)


asyncio.run(main())
