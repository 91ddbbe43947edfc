"""The host folder tree and its configuration file, under a temporary root."""
import os
import pathlib
import tempfile

from kelvo_agents._native import host

with tempfile.TemporaryDirectory() as tmp:
    root = pathlib.Path(tmp) / "host"

    # The tree: paths are computed, nothing exists until ensure() creates the folders.
    paths = host.HostPaths(root)
    print(os.path.relpath(paths.config_yaml, tmp), os.path.relpath(paths.agent("ada").agent_yaml, tmp))
    paths.ensure()
    print(sorted(os.listdir(root)))

    # Agents are the folders under agents/; dot names, files and links are not agents.
    for agent_id in ["zed", "ada", "Bob", ".draft"]:
        paths.agent(agent_id).ensure()
    print(paths.list_agent_ids())

    # Without config.yaml the host runs on defaults.
    config = host.HostConfig.load(root)
    print(config.version, config.default_model, config.providers)

    (root / "config.yaml").write_text(
        "default_model: m1\n"
        "providers:\n"
        "  main:\n"
        "    kind: openai\n"
        "    api_key_env: OPENAI_API_KEY\n"
        "    timeout_s: 30\n"
        "team: research\n")
    config = host.HostConfig.load(root)
    main = config.providers["main"]
    print(config.default_model, main.kind, main.api_key_env, main.extra, config.extra)
    print(config.to_yaml_string(), end="")

    # Mistakes are RuntimeErrors carrying the host's own text.
    (root / "config.yaml").write_text("providers: [main]\n")
    try:
        host.HostConfig.load(root)
    except RuntimeError as e:
        print(e)
