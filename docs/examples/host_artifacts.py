"""The artifact cache: slugs, and JSON files under <root>/registry/<kind>/<id>/<version>.json."""
import pathlib
import tempfile

from kelvo_agents._native import host

paths = host.HostPaths(tempfile.mkdtemp())

ref = host.parse_slug("skill:web-search@1.2.0")
print(ref.kind, ref.id, ref.version)
print(host.parse_slug("agent:bot").version)
try:
    host.parse_slug("model:x@1")
except ValueError as e:
    print("ValueError:", e)

art = host.cache_artifact(paths, ref.kind, ref.id, ref.version, {"entry": "SKILL.md", "tags": ["web"]})
print(art.slug, pathlib.Path(art.path).relative_to(paths.root))
host.cache_artifact(paths, "skill", "web-search", "1.10.0", {"entry": "SKILL.md"})
host.cache_artifact(paths, "agent", "bot", "1", {"model": "mock"})

again = host.resolve_artifact(paths, "skill", "web-search", "1.2.0")
print(again.payload, again.cached_at_ms == art.cached_at_ms)
print([a.slug for a in host.list_artifacts(paths)])
print([a.slug for a in host.list_artifacts(paths, "agent")])

print(host.delete_artifact(paths, "agent", "bot", "1"), host.delete_artifact(paths, "agent", "bot", "1"))
try:
    host.resolve_artifact(paths, "agent", "bot", "1")
except RuntimeError as e:
    print("RuntimeError:", str(e).replace(paths.root, "<root>"))
try:
    host.cache_artifact(paths, "skill", "..", "1", {})
except RuntimeError as e:
    print("RuntimeError:", e)
