"""Checkpoint branches: save working memory, fork a branch, compare, prune and delete."""
import os
import tempfile

from kelvo_agents._native import host

with tempfile.TemporaryDirectory() as root:
    ada = host.AgentPaths(root, "ada")

    # Every write is a new file named by its millisecond; the newest one is the branch's state.
    host.write_checkpoint(ada, "main", {"goal": "plan trip", "city": "Lisbon"})
    cp = host.write_checkpoint(ada, "main", {"goal": "plan trip", "city": "Porto", "days": 3},
                               thread_head={"turn": 7})
    print(cp.branch_id, cp.agent_id, cp.working_memory, cp.thread_head)
    print(os.path.relpath(os.path.dirname(cp.path), root))
    files = host.list_checkpoints(ada, "main")  # the files' paths as str, oldest first
    print(len(files), "checkpoints on main")

    # The Checkpoint with the working memory comes from latest_checkpoint (or write_checkpoint).
    latest = host.latest_checkpoint(ada, "main")
    print(latest.path == files[-1], latest.working_memory["city"], host.latest_checkpoint(ada, "nowhere"))

    # A fork copies the newest state into a new branch and names its parent.
    fork = host.fork_branch(ada, "main", "budget")
    print(fork.branch_id, "forked from", fork.parent_branch, fork.working_memory)
    host.write_checkpoint(ada, "budget", {"city": "Porto", "days": 5, "hostel": True})
    print(host.list_branches(ada), "current:", host.current_branch(ada))

    # The diff compares the top-level keys of the two newest working memories.
    print(host.diff_branches(ada, "main", "budget"))

    # Switching only records the current branch; it checks nothing.
    host.switch_branch(ada, "budget")
    print("current:", host.current_branch(ada))

    # Prune keeps the newest entries; delete removes a branch ("main" only with force).
    print("pruned", host.prune_branch(ada, "main", 1))
    print(len(host.list_checkpoints(ada, "main")), "checkpoint left on main")
    try:
        host.delete_branch(ada, "main")
    except RuntimeError as e:
        print("RuntimeError:", e)
    host.delete_branch(ada, "budget")
    print(host.list_branches(ada))

    # Branch ids are single folder names: anything that would reach outside is refused.
    try:
        host.delete_branch(ada, "..", force=True)
    except RuntimeError as e:
        print("RuntimeError:", e)
