"""Crons and the scheduler, skill proposals and history, checkpoint branches, evaluation
suites and the suite runner of the host submodule."""
import asyncio
import collections.abc
import gc
import inspect
import json
import os
import pathlib
import time
import types
import warnings

import pytest

from kelvo_agents._native import host


@pytest.fixture
def agent(tmp_path):
    return host.AgentPaths(str(tmp_path), "ada")


# ---------------------------------------------------------------------------------------
# Crons and the scheduler


@pytest.mark.parametrize(
    "expr, secs",
    [("every:30s", 30), ("every:5m", 300), ("every:2h", 7200), ("every:1d", 86400), ("every:+2m", 120)],
)
def test_parse_expression_gives_seconds(expr, secs):
    assert host.parse_expression(expr) == secs


@pytest.mark.parametrize(
    "expr, message",
    [
        ("every:0s", "interval must be > 0 in `every:0s`"),
        ("every:", "invalid number in `every:`"),
        ("every:s", "invalid number in `every:s`"),
        ("every:-5s", "invalid number in `every:-5s`"),
        ("every:5w", "unsupported unit `w` in `every:5w` (use s/m/h/d)"),
        ("every:5é", "unsupported unit `é` in `every:5é` (use s/m/h/d)"),
        ("hourly", "unsupported expression `hourly` (expected `every:Ns`/`m`/`h`/`d`)"),
        ("every:213503982334602d", "interval too large in `every:213503982334602d`"),
    ],
)
def test_parse_expression_refusals_are_value_errors(expr, message):
    with pytest.raises(ValueError) as info:
        host.parse_expression(expr)
    assert type(info.value) is ValueError
    assert str(info.value) == "scheduler error: " + message


def test_cron_entry_converts_at_construction():
    call = {"tool": "report", "args": [1]}
    e = host.CronEntry("nightly", "every:1d", call)
    call["tool"] = "changed"
    assert (e.id, e.expression, e.enabled, e.call, e.input) == (
        "nightly", "every:1d", True, {"args": [1], "tool": "report"}, {})
    assert e.call is not e.call
    for flag in (1, None):
        with pytest.raises(TypeError, match="enabled"):
            host.CronEntry("x", "every:1s", None, enabled=flag)
    with pytest.raises(TypeError):
        host.CronEntry("x", "every:1s", {1, 2})
    with pytest.raises(TypeError, match="No constructor defined for CronFireResult"):
        host.CronFireResult()


def test_scheduler_registers_fires_and_removes():
    s = host.Scheduler()
    before = int(time.time() * 1000)
    due = s.register(host.CronEntry("tick", "every:10s", {"tool": "ping"}, {"n": 1}))
    assert before + 10_000 <= due <= int(time.time() * 1000) + 10_000
    assert s.fire_due() == []
    assert [e.id for e in s.list()] == ["tick"]
    with pytest.raises(RuntimeError) as info:
        s.register(host.CronEntry("tick", "every:0s", None))
    assert str(info.value) == "scheduler error: interval must be > 0 in `every:0s`"
    assert s.list()[0].expression == "every:10s"
    with pytest.raises(TypeError, match="entry"):
        s.register("tick")
    assert s.remove("tick") is True
    assert s.remove("tick") is False
    assert s.list() == []


def test_a_due_entry_fires_once_and_a_disabled_one_never():
    s = host.Scheduler()
    s.register(host.CronEntry("on", "every:1s", "go", {"x": 1}))
    due = s.register(host.CronEntry("off", "every:1s", "stay", enabled=False))
    time.sleep(1.05)
    fired = s.fire_due()
    assert [f.cron_id for f in fired] == ["on"]
    assert fired[0].fired_at_ms >= due
    assert (fired[0].call, fired[0].input) == ("go", {"x": 1})
    assert s.fire_due() == []


def test_scaffolded_crons_load_back_sorted_by_id(tmp_path):
    crons = tmp_path / "deep" / "crons"
    path = host.scaffold_cron(crons, "zeta", "every:5m", {"tool": "z"})
    assert isinstance(path, str) and path.endswith(os.path.join("crons", "zeta.yaml"))
    host.scaffold_cron(str(crons), "alpha", "every:1h", ["a", 1])
    (crons / "ignored.YAML").write_text("id: nope\n")
    (crons / "partial.yml").write_text("id: mid\nexpression: every:1m\ncall: c\n")
    entries = host.load_crons(crons)
    assert [e.id for e in entries] == ["alpha", "mid", "zeta"]
    assert entries[0].call == ["a", 1]
    assert entries[2].input == {} and entries[2].enabled is True
    assert entries[1].input is None and entries[1].enabled is True
    # The scheduler takes what was loaded; every:5m is 300 seconds from registration.
    s = host.Scheduler()
    now = int(time.time() * 1000)
    assert s.register(entries[2]) - now in range(300_000, 301_000)
    assert host.load_crons(tmp_path / "absent") == []


def test_a_bad_cron_file_fails_the_whole_load(tmp_path):
    (tmp_path / "good.yaml").write_text("id: g\nexpression: every:1m\ncall: c\n")
    (tmp_path / "bad.yaml").write_text("id: b\nexpression: every:1m\n")
    with pytest.raises(RuntimeError) as info:
        host.load_crons(tmp_path)
    assert str(info.value).startswith(f"yaml error at {tmp_path / 'bad.yaml'}: missing field `call`")


def test_scaffold_cron_refuses_ids_that_leave_the_folder(tmp_path):
    crons = tmp_path / "crons"
    for bad in ["..", "../x", ""]:
        with pytest.raises(RuntimeError, match="scheduler error"):
            host.scaffold_cron(crons, bad, "every:1m", None)
    assert not (tmp_path / "x.yaml").exists()


# ---------------------------------------------------------------------------------------
# Skill proposals and history


def proposal(body="Run the checklist.", **kw):
    return host.SkillProposal("ada", kw.pop("skill_id", "deploy"), kw.pop("name", "Deploy"), body, **kw)


def test_proposal_markdown_and_getters():
    p = proposal(keywords=("release", "ship"), rationale="why", success_rate=1)
    assert p.to_markdown() == (
        "---\nname: Deploy\npriority: 5\nkeywords:\n  - release\n  - ship\nrationale: why\n---\nRun the checklist.\n")
    assert (p.agent_id, p.skill_id, p.keywords, p.priority, p.rationale, p.success_rate) == (
        "ada", "deploy", ["release", "ship"], 5, "why", 1.0)
    assert not hasattr(p, "body") and not hasattr(p, "tool_overlay")
    assert proposal(body="").to_markdown() == "---\nname: Deploy\npriority: 5\n---\n\n"
    assert proposal(body="x\n").to_markdown().endswith("---\nx\n")


@pytest.mark.parametrize(
    "kwargs, error",
    [({"priority": 256}, OverflowError), ({"priority": None}, TypeError), ({"keywords": "ab"}, TypeError),
     ({"tool_overlay": [1]}, TypeError), ({"success_rate": "x"}, TypeError)],
)
def test_proposal_argument_errors(kwargs, error):
    with pytest.raises(error):
        proposal(**kwargs)


def test_a_name_with_a_newline_cannot_add_front_matter_keys(agent):
    p = proposal(name="Deploy\npriority: 0")
    with pytest.raises(RuntimeError, match="curator error: .*control character"):
        p.to_markdown()
    with pytest.raises(RuntimeError, match="curator error"):
        host.write_proposal(agent, p)
    assert host.list_proposals(agent) == []
    # Text that YAML would read as something else is quoted, not refused.
    q = proposal(name="true", keywords=["a: b", "#x"])
    text = q.to_markdown()
    assert 'name: "true"' in text and '  - "a: b"' in text


def test_write_list_and_reject_proposals(agent):
    assert host.list_proposals(agent) == []
    path = host.write_proposal(agent, proposal())
    assert path == os.path.join(agent.skills_dir, ".proposed", "deploy", "SKILL.md")
    host.write_proposal(agent, proposal(skill_id="audit"))
    assert host.list_proposals(agent) == ["audit", "deploy"]
    assert host.reject_proposal(agent, "deploy") is True
    assert host.reject_proposal(agent, "deploy") is False
    assert host.list_proposals(agent) == ["audit"]


def test_three_promotions_with_limit_two_keep_two_backups(agent):
    live = host.promote_proposal(agent, proposal("v1"), 2)
    assert host.list_history(agent, "deploy") == []
    for body in ("v2", "v3", "v4"):
        assert host.promote_proposal(agent, proposal(body), 2) == live
    history = host.list_history(agent, "deploy")
    assert len(history) == 2
    assert [pathlib.Path(h).read_text().splitlines()[-1] for h in history] == ["v2", "v3"]
    assert host.revert_skill(agent, "deploy") == live
    assert pathlib.Path(live).read_text().endswith("v3\n")
    host.write_proposal(agent, proposal("staged"))
    host.promote_proposal(agent, proposal("v5"), 0)
    assert host.list_history(agent, "deploy") == []
    assert host.list_proposals(agent) == ["deploy"]  # promotion leaves the proposal staged
    assert host.revert_skill(agent, "missing") is None
    with pytest.raises(OverflowError):
        host.promote_proposal(agent, proposal(), -1)


def test_recursive_deletes_stay_inside_the_skills_folder(agent):
    keep = pathlib.Path(agent.skills_dir) / "keep" / "SKILL.md"
    keep.parent.mkdir(parents=True)
    keep.write_text("precious")
    host.write_proposal(agent, proposal())
    for bad in ["..", ".", "", "../keep"]:
        with pytest.raises(RuntimeError, match="curator error"):
            host.reject_proposal(agent, bad)
        with pytest.raises(RuntimeError, match="curator error"):
            host.revert_skill(agent, bad)
    assert keep.read_text() == "precious"
    assert host.list_proposals(agent) == ["deploy"]


def test_scaffold_and_validate_skills(agent):
    path = host.scaffold_skill(agent, "deploy", "Deploy", keywords=["ship"])
    assert path == os.path.join(agent.skills_dir, "deploy", "SKILL.md")
    assert pathlib.Path(path).read_text() == "---\nname: Deploy\npriority: 5\nkeywords:\n  - ship\n---\nDescribe this skill.\n"
    with pytest.raises(RuntimeError) as info:
        host.scaffold_skill(agent, "deploy", "Other")
    assert str(info.value) == f"invalid skill `deploy`: {path} already exists"
    assert pathlib.Path(path).read_text().startswith("---\nname: Deploy\n")
    with pytest.raises(OverflowError):
        host.scaffold_skill(agent, "x", "X", priority=256)
    with pytest.raises(TypeError):
        host.scaffold_skill(agent, "x", "X", keywords="ship")

    skills = pathlib.Path(agent.skills_dir)
    (skills / "empty").mkdir()
    (skills / "plain").mkdir()
    (skills / "plain" / "SKILL.md").write_text("just text\n")
    host.write_proposal(agent, proposal(skill_id="staged"))  # .proposed is not a skill
    reports = host.validate_skills(agent)
    assert [r.skill_id for r in reports] == ["deploy", "empty", "plain"]
    ok, empty, plain = reports
    assert (ok.ok, ok.errors, ok.warnings) == (True, [], [])
    assert empty.ok is False and empty.errors == [f"missing SKILL.md at {empty.path}"]
    assert (plain.ok, plain.warnings) == (True, ["no YAML frontmatter"])
    with pytest.raises(TypeError, match="No constructor defined for SkillValidationReport"):
        host.SkillValidationReport()


@pytest.mark.parametrize("bad_id", ["../../outside", "ABSOLUTE", "..", ""])
def test_skill_functions_check_the_agent_id(tmp_path, bad_id):
    outside = tmp_path / "outside"
    if bad_id == "ABSOLUTE":
        bad_id = str(tmp_path / "anywhere")
    paths = host.AgentPaths(str(tmp_path / "root"), bad_id)
    with pytest.raises(RuntimeError, match=r"^invalid skill `s1`: agent id `.*` is not a plain name: "):
        host.scaffold_skill(paths, "s1", "Name")
    with pytest.raises(RuntimeError, match=r"^agent spec error: agent id `.*` is not a plain name: "):
        host.validate_skills(paths)
    assert not outside.exists() and not (tmp_path / "anywhere").exists() and not (tmp_path / "root").exists()


def test_reserved_ids_and_non_backup_history_entries(agent):
    with pytest.raises(RuntimeError, match=r"^invalid skill `.proposed`: the name is reserved"):
        host.scaffold_skill(agent, ".proposed", "x")
    with pytest.raises(RuntimeError, match=r"^curator error: skill id `.proposed` is reserved"):
        host.write_proposal(agent, proposal(skill_id=".proposed"))
    live = pathlib.Path(host.promote_proposal(agent, proposal("v1"), 5))
    host.promote_proposal(agent, proposal("v2"), 5)
    history = pathlib.Path(agent.skills_dir) / "deploy" / ".history"
    for name in ("NOTES.txt", "x.md~"):  # both sort after every backup
        (history / name).write_text("not a skill")
    assert host.revert_skill(agent, "deploy") == str(live)
    assert live.read_text().endswith("v1\n")
    host.promote_proposal(agent, proposal("v3"), 0)
    assert sorted(os.listdir(history)) == ["NOTES.txt", "x.md~"]
    assert host.revert_skill(agent, "deploy") is None


def test_rewrites_keep_the_files_mode(agent):
    live = pathlib.Path(host.promote_proposal(agent, proposal("v1"), 5))
    live.chmod(0o600)
    host.promote_proposal(agent, proposal("v2"), 5)
    assert live.stat().st_mode & 0o777 == 0o600
    host.revert_skill(agent, "deploy")
    assert live.stat().st_mode & 0o777 == 0o600
    host.switch_branch(agent, "exp")
    current = pathlib.Path(agent.checkpoints_dir) / "CURRENT"
    current.chmod(0o640)
    host.switch_branch(agent, "main")
    assert current.stat().st_mode & 0o777 == 0o640


# ---------------------------------------------------------------------------------------
# Checkpoint branches


def test_write_and_read_checkpoints(agent):
    cp = host.write_checkpoint(agent, "main", ("a", {"z": 1, "b": 2}))
    assert (cp.branch_id, cp.agent_id, cp.thread_head, cp.parent_branch) == ("main", "ada", None, None)
    assert cp.working_memory == ["a", {"b": 2, "z": 1}]
    assert list(cp.working_memory[1]) == ["b", "z"]
    assert cp.path.endswith(f"{cp.ts_ms}.json")
    on_disk = json.loads(pathlib.Path(cp.path).read_text())
    assert list(on_disk) == ["branch_id", "agent_id", "ts_ms", "working_memory", "thread_head", "parent_branch",
                             "path"]
    second = host.write_checkpoint(agent, "main", {"n": 2}, thread_head={"m": 1}, parent_branch="root")
    assert host.latest_checkpoint(agent, "main").working_memory == {"n": 2}
    assert host.list_checkpoints(agent, "main") == [cp.path, second.path]
    assert host.latest_checkpoint(agent, "nothing") is None
    with pytest.raises(RuntimeError) as info:
        host.write_checkpoint(agent, "main", float("nan"))
    assert type(info.value) is RuntimeError
    with pytest.raises(TypeError):
        host.write_checkpoint(agent, "main", {1, 2})
    assert len(host.list_checkpoints(agent, "main")) == 2


def test_fork_diff_and_prune(agent):
    with pytest.raises(RuntimeError) as info:
        host.fork_branch(agent, "main", "exp")
    assert str(info.value) == "branching error: no checkpoint to fork from in `main`"
    host.write_checkpoint(agent, "main", {"x": 1, "y": 2}, thread_head="t1")
    fork = host.fork_branch(agent, "main", "exp")
    assert (fork.branch_id, fork.parent_branch, fork.working_memory, fork.thread_head) == (
        "exp", "main", {"x": 1, "y": 2}, "t1")
    assert host.current_branch(agent) == "main"
    host.write_checkpoint(agent, "exp", {"y": 3, "z": 4})
    assert host.diff_branches(agent, "main", "exp") == {
        "added_keys": ["z"], "removed_keys": ["x"], "changed_keys": [{"key": "y", "a": 2, "b": 3}]}
    host.write_checkpoint(agent, "list", [1, 2])
    assert host.diff_branches(agent, "list", "exp")["added_keys"] == ["y", "z"]
    with pytest.raises(RuntimeError, match="no checkpoint in branch `nope`"):
        host.diff_branches(agent, "exp", "nope")
    assert host.list_branches(agent) == ["exp", "list", "main"]

    assert len(host.list_checkpoints(agent, "exp")) == 2
    assert host.prune_branch(agent, "exp", 1) == 1
    assert host.latest_checkpoint(agent, "exp").working_memory == {"y": 3, "z": 4}
    assert host.prune_branch(agent, "exp", 0) == 1
    assert host.prune_branch(agent, "missing", 0) == 0
    with pytest.raises(OverflowError):
        host.prune_branch(agent, "exp", -1)


def test_switch_and_delete_branches(agent):
    assert host.current_branch(agent) == "main"
    assert host.switch_branch(agent, "exp") is None
    assert host.current_branch(agent) == "exp"
    host.write_checkpoint(agent, "main", 1)
    with pytest.raises(RuntimeError) as info:
        host.delete_branch(agent, "main")
    assert str(info.value) == "branching error: refusing to delete `main` without force"
    assert host.list_branches(agent) == ["main"]
    assert host.delete_branch(agent, "main", force=True) is None
    assert host.list_branches(agent) == []
    assert host.delete_branch(agent, "never") is None


def test_prune_counts_every_entry_and_follows_no_link(agent, tmp_path_factory):
    for n in range(3):
        host.write_checkpoint(agent, "main", n)
    folder = pathlib.Path(agent.checkpoints_dir) / "main"
    (folder / "notes.txt").write_text("mine")
    # Checkpoint names (digits) sort before the notes: the oldest entries go first.
    assert host.prune_branch(agent, "main", 2) == 2
    assert host.latest_checkpoint(agent, "main").working_memory == 2
    assert sorted(os.listdir(folder))[1:] == ["notes.txt"]
    assert host.prune_branch(agent, "main", 0) == 2
    assert os.listdir(folder) == []

    outside = tmp_path_factory.mktemp("outside")
    (outside / "1.json").write_text("{}")
    os.symlink(outside, pathlib.Path(agent.checkpoints_dir) / "linked")
    assert host.prune_branch(agent, "linked", 0) == 0
    assert (outside / "1.json").exists()


def test_current_is_no_branch_id(agent):
    host.switch_branch(agent, "exp")
    for call in (lambda: host.write_checkpoint(agent, "CURRENT", 1), lambda: host.switch_branch(agent, "CURRENT"),
                 lambda: host.delete_branch(agent, "CURRENT", force=True)):
        with pytest.raises(RuntimeError, match=r"^branching error: branch id `CURRENT` is reserved"):
            call()
    assert host.current_branch(agent) == "exp"
    host.switch_branch(agent, "main")
    assert host.current_branch(agent) == "main"


def test_delete_branch_dot_dot_removes_nothing(agent):
    host.write_checkpoint(agent, "main", 1)
    precious = pathlib.Path(agent.state_dir) / "memory.db"
    precious.write_text("keep")
    for bad in ["..", ".", "", "a/b"]:
        with pytest.raises(RuntimeError, match="branching error"):
            host.delete_branch(agent, bad, force=True)
    assert precious.read_text() == "keep"
    assert host.list_branches(agent) == ["main"]


# ---------------------------------------------------------------------------------------
# Evaluation suites and the runner


@pytest.fixture
def root(tmp_path):
    return host.HostPaths(str(tmp_path))


def write_suite(root, name, text):
    evals = pathlib.Path(root.evals_dir)
    evals.mkdir(exist_ok=True)
    (evals / name).write_text(text)


def test_scaffolded_suite_loads_back_and_runs_with_a_python_agent(root):
    path = host.scaffold_suite(root, "smoke")
    assert path == os.path.join(root.evals_dir, "smoke.yaml")
    with pytest.raises(RuntimeError) as info:
        host.scaffold_suite(root, "smoke")
    assert str(info.value) == f"eval error: {path} already exists"
    assert host.list_suites(root) == ["smoke"]
    suite = host.load_suite(root, "smoke")
    assert (suite.id, suite.scorer, suite.description) == ("smoke", "contains", "Smoke check.")
    [case] = suite.cases
    assert (case.id, case.input, case.expected) == ("identity", "hello", {"contains": ["default"]})

    run = host.run_suite_sync(suite, "ada", responder=lambda text: f"default reply to {text}")
    assert (run.suite_id, run.agent_id, run.passed, run.total, run.pass_rate()) == ("smoke", "ada", 1, 1, 1.0)
    [result] = run.results
    assert (result.case_id, result.passed, result.score, result.reason, result.output) == (
        "identity", True, 1.0, None, "default reply to hello")


def test_runner_scores_each_case_and_turns_exceptions_into_outputs(root):
    write_suite(root, "mixed.json", json.dumps({
        "id": "mixed", "scorer": "contains", "cases": [
            {"id": "half", "input": "a", "expected": {"contains": ["a", "zz"]}},
            {"id": "boom", "input": "boom", "expected": {"contains": ["ValueError"]}},
            {"id": "int", "input": "42", "expected": {"contains": ["42"]}},
            {"id": "none", "input": "none", "expected": {"contains": ["None"]}},
        ]}))

    def respond(text):
        if text == "boom":
            raise ValueError("boom")
        if text == "42":
            return 42
        if text == "none":
            return None
        return text

    run = host.run_suite_sync(host.load_suite(root, "mixed"), "ada", respond)
    outputs = [r.output for r in run.results]
    assert outputs == ["a", "ERROR: ValueError: boom", "42", "None"]
    half = run.results[0]
    assert (half.passed, half.score, half.reason) == (False, 0.5, 'missing 1/2 substring(s): ["zz"]')
    assert (run.passed, run.total, run.pass_rate()) == (3, 4, 0.75)


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class BadRepr:
    def __repr__(self):
        raise LookupError("no repr")


@pytest.mark.parametrize(
    "responder, output",
    [
        (42, "ERROR: TypeError: 'int' object is not callable"),
        (lambda t: (_ for _ in ()).throw(Unprintable()), "ERROR: Unprintable: <exception str() failed>"),
        (lambda t: BadRepr(), "ERROR: LookupError: no repr"),
        (lambda t: ("a", 1), "('a', 1)"),
    ],
)
def test_runner_outputs_for_odd_responders(root, responder, output):
    host.scaffold_suite(root, "s")
    [result] = host.run_suite_sync(host.load_suite(root, "s"), "ada", responder).results
    assert result.output == output


SYNC_ONLY = ("ERROR: TypeError: responder must be synchronous: it returned an awaitable ({}), "
             "which run_suite_sync does not await")


class OwnAwaitable:
    def __init__(self, log):
        self.log = log

    def __await__(self):
        self.log.append("awaited")
        yield


class OwnCoroutine(collections.abc.Coroutine):
    """A coroutine of the protocol alone, as compiled coroutines are."""

    def __init__(self, log, closed):
        self.log, self.closed = log, closed

    def __await__(self):
        self.log.append("awaited")
        yield

    def send(self, value):
        self.log.append("sent")

    def throw(self, *exc):
        self.log.append("thrown")

    def close(self):
        self.closed.append(type(self))


class AwaitableText(str):
    def __await__(self):
        yield


def awaitables(log, closed):
    """A loop, and (name, responder, output: None for a repr) for each kind of answer."""
    async def coroutine_fn(text):
        log.append("ran")
        return "you are rude"

    @types.coroutine
    def generator_coroutine(text):
        log.append("ran")
        yield
        return "you are rude"

    async def async_generator(text):
        log.append("ran")
        yield "you are rude"

    loop = asyncio.new_event_loop()
    future = loop.create_future()
    return loop, [
        ("coroutine", coroutine_fn, SYNC_ONLY.format("coroutine")),
        ("generator-based coroutine", generator_coroutine, SYNC_ONLY.format("generator")),
        ("future", lambda t: future, SYNC_ONLY.format("Future")),
        ("own __await__", lambda t: OwnAwaitable(log), SYNC_ONLY.format("OwnAwaitable")),
        ("coroutine protocol", lambda t: OwnCoroutine(log, closed), SYNC_ONLY.format("OwnCoroutine")),
        # Not awaitable: scored as its repr(), as any other object.
        ("async generator", async_generator, None),
        # A str is its own text, whatever else it is.
        ("awaitable str", lambda t: AwaitableText("you are rude"), "you are rude"),
    ]


def test_an_awaitable_answer_is_refused_unrun_and_scored_as_a_type_error(root):
    write_suite(root, "a.yaml", "id: a\nscorer: contains\ncases:\n"
                "  - {id: c, input: hi, expected: {contains: [rude]}}\n")
    suite = host.load_suite(root, "a")
    log, closed = [], []
    loop, table = awaitables(log, closed)
    try:
        for name, responder, output in table:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                [result] = host.run_suite_sync(suite, "ada", responder).results
                gc.collect()
            assert [str(w.message) for w in caught] == [], name
            if output is None:
                assert result.output.startswith("<async_generator object "), name
                continue
            assert result.output == output, name
            if output == "you are rude":
                assert result.passed, name
                continue
            assert (result.passed, result.score) == (False, 0.0), name
            assert result.reason == 'missing 1/1 substring(s): ["rude"]', name
        assert log == [], "a returned awaitable was run"
        assert closed == [OwnCoroutine]
    finally:
        loop.close()


def test_a_returned_coroutine_is_closed_and_a_future_left_as_it_was(root):
    host.scaffold_suite(root, "s")
    kept = []

    async def answer(text):
        return "default"

    @types.coroutine
    def old_style(text):
        yield
        return "default"

    loop = asyncio.new_event_loop()
    future = loop.create_future()
    try:
        for make in (answer, old_style):
            host.run_suite_sync(host.load_suite(root, "s"), "ada", lambda t: kept.append(make(t)) or kept[-1])
        host.run_suite_sync(host.load_suite(root, "s"), "ada", lambda t: future)
        assert inspect.getcoroutinestate(kept[0]) == inspect.CORO_CLOSED
        assert inspect.getgeneratorstate(kept[1]) == inspect.GEN_CLOSED
        # Not the runner's to end: other code may still wait for it.
        assert not future.done()
    finally:
        loop.close()


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_runner_lets_interrupts_and_exits_through(root, exc):
    host.scaffold_suite(root, "s")
    calls = []

    def respond(text):
        calls.append(text)
        raise exc()

    with pytest.raises(exc):
        host.run_suite_sync(host.load_suite(root, "s"), "ada", respond)
    assert calls == ["hello"]


def test_runner_argument_rules(root):
    write_suite(root, "empty.yaml", "id: empty\nscorer: Regex\ncases: []\n")
    write_suite(root, "none.yaml", "id: none\nscorer: regex\ncases: []\n")
    with pytest.raises(RuntimeError) as info:
        host.run_suite_sync(host.load_suite(root, "empty"), "ada", responder=str)
    assert str(info.value) == "eval error: unknown scorer `Regex`"
    run = host.run_suite_sync(host.load_suite(root, "none"), "ada", responder=lambda t: pytest.fail("called"))
    assert (run.total, run.passed, run.results, run.pass_rate()) == (0, 0, [], 1.0)
    with pytest.raises(ValueError) as info:
        host.run_suite_sync(host.load_suite(root, "none"), "ada")
    assert str(info.value) == "run_suite_sync requires either `responder` callable or `runtime` HostRuntime"
    with pytest.raises(TypeError, match="runtime"):
        host.run_suite_sync(host.load_suite(root, "none"), "ada", responder=str, runtime="not a runtime")
    with pytest.raises(TypeError, match="suite"):
        host.run_suite_sync("suite", "ada", responder=str)
    with pytest.raises(TypeError, match="No constructor defined for EvalRun"):
        host.EvalRun()


def test_regex_and_excludes_scorers_in_a_run(root):
    write_suite(root, "r.yml", "\n".join([
        "id: r", "scorer: regex", "cases:",
        "  - {id: ok, input: 'hello', expected: {regex: '^h.l+o$'}}",
        "  - {id: bad, input: 'x', expected: {regex: '(a'}}",
        "  - {id: shape, input: 'x', expected: {regex: [1]}}",
        # Linear-time matching: a pattern that backtracks exponentially elsewhere finishes here.
        "  - {id: slow, input: 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!', expected: {regex: '^(a+)+$'}}",
    ]) + "\n")
    run = host.run_suite_sync(host.load_suite(root, "r"), "ada", responder=lambda t: t)
    reasons = [r.reason for r in run.results]
    assert reasons[0] is None
    assert reasons[1].startswith("invalid regex `(a`: ")
    assert reasons[2] == "`regex` expected to be a string"
    assert reasons[3] == "pattern `^(a+)+$` did not match"
    write_suite(root, "e.json", json.dumps(["e", "excludes", None, [["c", "hi", {"excludes": ["", "q"]}]]]))
    [res] = host.run_suite_sync(host.load_suite_at(pathlib.Path(root.evals_dir) / "e.json"), "a", str).results
    assert (res.passed, res.reason) == (False, 'forbidden substring(s) appeared: [""]')


def test_suite_files_and_ids(root, tmp_path):
    assert host.list_suites(root) == []
    assert not os.path.exists(root.evals_dir)
    write_suite(root, "s.json", '{"id": "json", "scorer": "regex", "cases": []}')
    write_suite(root, "s.yaml", "id: yaml\nscorer: regex\ncases: []\n")
    write_suite(root, "U.JSON", "id: upper\nscorer: regex\ncases: []\n")
    assert host.list_suites(root) == ["s", "s"]
    assert host.load_suite(root, "s").id == "yaml"
    assert host.load_suite_at(pathlib.Path(root.evals_dir) / "U.JSON").id == "upper"
    with pytest.raises(RuntimeError) as info:
        host.load_suite(root, "absent")
    assert str(info.value) == f"eval error: no suite `absent` under {root.evals_dir}"
    write_suite(root, "c.yaml", "id: c\nscorer: regex\ncases:\n  - id: x\n    input: y\n")
    with pytest.raises(RuntimeError, match="missing field `expected`"):
        host.load_suite(root, "c")
    for bad in ["..", "a/b", "x\nscorer: regex"]:
        with pytest.raises(RuntimeError, match="eval error"):
            host.scaffold_suite(root, bad)
    with pytest.raises(TypeError):
        host.load_suite_at(b"/x.yaml")
    assert host.load_suite(root, "s").cases == []


@pytest.fixture
def running_host(tmp_path):
    agent_dir = tmp_path / "agents" / "ada"
    agent_dir.mkdir(parents=True)
    (agent_dir / "agent.yaml").write_text("model: m1\n")
    (agent_dir / "RULES.md").write_text("- be brief\n")
    runtime = host.HostRuntime.start(host.HostConfig.load(str(tmp_path)))
    yield host.HostPaths(str(tmp_path)), runtime
    runtime.shutdown()


def test_runner_with_a_runtime_scores_the_agents_preview_reply(running_host):
    paths, runtime = running_host
    write_suite(paths, "preview.yaml", "\n".join([
        "id: preview", "scorer: contains", "cases:",
        "  - {id: echo, input: hello there, expected: {contains: ['user: hello there', 'model=m1']}}",
        "  - {id: miss, input: hi, expected: {contains: [bye]}}",
    ]) + "\n")
    suite = host.load_suite(paths, "preview")
    assert runtime.lookup("ada") is None
    run = host.run_suite_sync(suite, "ada", runtime=runtime)
    assert [r.passed for r in run.results] == [True, False]
    assert run.results[0].output == "[ada | model=m1 | rules:1 memory facts:0 skills:0 tone:neutral]\nuser: hello there"
    # The agent stays spawned and the next run reuses it.
    handle = runtime.lookup("ada")
    assert handle is not None
    assert host.run_suite_sync(suite, "ada", runtime=runtime).passed == 1
    assert runtime.lookup("ada").agent_id == handle.agent_id


def test_runner_with_a_runtime_reports_an_agent_it_cannot_load(running_host):
    paths, runtime = running_host
    host.scaffold_suite(paths, "smoke")
    with pytest.raises(RuntimeError) as info:
        host.run_suite_sync(host.load_suite(paths, "smoke"), "ghost", runtime=runtime)
    assert type(info.value) is RuntimeError  # an ordinary failure, caught by `except Exception`
    assert str(info.value) == f"agent `ghost` not found at {os.path.join(paths.agents_dir, 'ghost')}"
    # A responder given beside the runtime is the one used.
    run = host.run_suite_sync(host.load_suite(paths, "smoke"), "ghost", responder=lambda t: "default",
                              runtime=runtime)
    assert run.passed == 1 and runtime.lookup("ghost") is None
