"""Policies: grants and per-call caps, narrowed from a parent body to a child."""
from kelvo_agents._native import strategy

Policy, PolicyDecision = strategy.Policy, strategy.PolicyDecision

org = Policy(allowed_toolsets=["billing", "search"], max_tokens_per_call=4000)
print("org:", org)

# A child that sets no list inherits the parent's; caps take the smaller value.
team = Policy(max_tokens_per_call=1000)
print("team under org:", org.narrow(team).allowed_toolsets, org.narrow(team).max_tokens_per_call)

# A child list keeps only what the parent grants.
support = Policy(allowed_toolsets=["search", "crm"])
print("support under org:", org.narrow(support).allowed_toolsets)

# Nothing in common grants nothing, at every level below as well.
sales = Policy(allowed_toolsets=["crm"])
below = org.narrow(sales).narrow(Policy())
print("sales under org:", below.allowed_toolsets, below)

# Left out (or None), a list is unrestricted; an empty list allows nothing.
print(Policy().allowed_toolsets, Policy(allowed_toolsets=[]).allowed_toolsets)

print(PolicyDecision.allow(), PolicyDecision.deny("over the token cap"))
print(PolicyDecision.deny("x") == PolicyDecision.deny("x"), PolicyDecision.allow() == PolicyDecision.deny("x"))
