"""MCP server files, and a bridge answered by a mock handler."""
import pathlib
import tempfile

from kelvo_agents._native import host

paths = host.HostPaths(tempfile.mkdtemp())
mcp_dir = pathlib.Path(paths.mcp_dir)
mcp_dir.mkdir()
(mcp_dir / "search.yaml").write_text("""\
id: search
command: [search-server, --stdio]
env:
  SEARCH_REGION: eu
tools:
  - name: web_search
    description: Search the web.
    schema: {type: object, properties: {q: {type: string}}}
""")
(mcp_dir / "files.yml").write_text("id: files\ncommand: [files-server]\n")

servers = host.load_mcp_servers(mcp_dir)
for server in servers:
    print(server.id, server.command, server.env, [t.name for t in server.tools])

bridge = host.McpBridge(servers[1])
try:
    bridge.call("web_search", {"q": "kelvo"})
except RuntimeError as e:
    print("RuntimeError:", e)


def handler(name, args):
    if name != "web_search":
        raise KeyError(name)
    return {"results": [f"about {args['q']}"]}


bridge.set_mock(handler)
print(bridge.call("web_search", {"q": "kelvo"}))
try:
    bridge.call("fetch", {})
except RuntimeError as e:
    print("RuntimeError:", e)
