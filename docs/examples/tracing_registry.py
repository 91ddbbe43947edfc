"""The artifact registry: publishing versions, the regression gate and the latest version."""
from kelvo_agents import RegistryError
from kelvo_agents._native import registry

store = registry.Registry()
store.publish("skill", "summarize", "1.0.0", {"prompt": "Summarize briefly."})
store.publish("skill", "summarize", "1.1.0-rc.1", {"prompt": "Summarize in one line."})

# A gated publish compares the new pass rate with a baseline, allowing a tolerance.
store.publish_gated("skill", "summarize", "1.1.0", {"prompt": "Summarize in one line."},
                    current_pass_rate=0.88, baseline_pass_rate=0.9, tolerance=0.05)
try:
    store.publish_gated("skill", "summarize", "1.2.0", {"prompt": "Be terse."},
                        current_pass_rate=0.8, baseline_pass_rate=0.9)
except RegistryError as e:
    print("refused:", e)
try:
    store.publish_gated("skill", "summarize", "1.2.0", {}, current_pass_rate=float("nan"), baseline_pass_rate=0.9)
except RegistryError as e:
    print("refused:", e)

latest = store.latest("skill", "summarize")
print(latest["version"], latest["payload"], round(latest["current_pass_rate"], 3),
      round(latest["baseline_pass_rate"], 3))
print(sorted(r["version"] for r in store.list("skill")))
print(store.get("skill", "summarize", "1.2.0"))
print(registry.ArtifactKind("harness_set"), registry.EvalSummary(0.9))
try:
    store.get("Skill", "summarize", "1.0.0")
except ValueError as e:
    print(e)
