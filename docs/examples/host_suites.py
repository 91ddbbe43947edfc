"""Evaluation suites: scaffold one, load it, write your own, and run them against a Python
agent with the built-in scorers."""
import os
import tempfile

from kelvo_agents._native import host

with tempfile.TemporaryDirectory() as root:
    paths = host.HostPaths(root)

    # A starter suite: one case whose output must contain "default".
    path = host.scaffold_suite(paths, "smoke")
    print(os.path.relpath(path, root))
    print(open(path).read(), end="")
    suite = host.load_suite(paths, "smoke")
    print(suite.id, suite.scorer, suite.description, [(c.id, c.input, c.expected) for c in suite.cases])

    # The responder is any callable from the case input to the output text.
    def agent(text):
        return f"default answer to {text}"

    run = host.run_suite_sync(suite, "ada", responder=agent)
    print(run.passed, "/", run.total, run.pass_rate())

    # Suites are YAML (.yaml, .yml) or JSON files in the evals folder.
    with open(os.path.join(paths.evals_dir, "greetings.yaml"), "w") as f:
        f.write("""\
id: greetings
scorer: contains
cases:
  - id: hello
    input: say hello
    expected: {contains: [hello, friend]}
  - id: broken
    input: crash
    expected: {contains: [ERROR]}
""")
    with open(os.path.join(paths.evals_dir, "format.yaml"), "w") as f:
        f.write("""\
id: format
scorer: regex
cases:
  - {id: number, input: count, expected: {regex: '^[0-9]+$'}}
  - {id: pattern, input: count, expected: {regex: '(unclosed'}}
""")
    print(host.list_suites(paths))

    def greeter(text):
        if text == "crash":
            raise ValueError("no greeting today")
        if text == "count":
            return 42  # anything but a str is scored as its repr()
        return "hello there"

    for suite_id in ["greetings", "format"]:
        run = host.run_suite_sync(host.load_suite(paths, suite_id), "ada", responder=greeter)
        print(f"{run.suite_id}: {run.passed}/{run.total}")
        for r in run.results:
            print(f"  {r.case_id}: passed={r.passed} score={r.score:.2f} output={r.output!r} reason={r.reason}")

    # With a running host instead of a responder, each output is the agent's preview reply;
    # the agent is spawned on the first case and stays running.
    os.makedirs(os.path.join(paths.agents_dir, "ada"))
    with open(os.path.join(paths.agents_dir, "ada", "agent.yaml"), "w") as f:
        f.write("model: m1\n")
    runtime = host.HostRuntime.start(host.HostConfig.load(root))
    run = host.run_suite_sync(host.load_suite(paths, "smoke"), "ada", runtime=runtime)
    [result] = run.results
    print(result.passed, result.reason)
    print(result.output)
    runtime.shutdown()
