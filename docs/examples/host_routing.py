"""Routing rules from AGENTS.md and the router that picks an agent for each message."""
from kelvo_agents._native import host

rules = host.parse_agents_md("""
# Who answers
## Defaults
default -> ada
## Channel pins
slack → bob
## Peer pins
web:alice -> carol
""")
print(rules.default_agent, rules.channel_pins, rules.peer_pins)

router = host.build_router(rules)
for channel, peer in [("web", "alice"), ("slack", "alice"), ("web", "dave")]:
    print(channel, peer, "->", router.route(channel, peer))

# Pins can be added at run time; the most specific one wins.
router.pin_peer("slack", "erin", "dan")
print(router.route("slack", "erin"), router.route("slack", "frank"))

# Without a default of their own, the rules fall back to the configuration's.
bare = host.parse_agents_md("## Channel pins\nsms -> bob\n")
print(host.build_router(bare, default_from_config="ada").route("mail", "x"))
print(host.build_router(bare).route("mail", "x"))
