"""Persona records and typing codes: what they hold and how they print."""
from kelvo_agents._native import persona as p

calm = p.TraitFragment("calm", 0.1, "stays calm under pressure")
print(calm)
print(calm.weight)  # a 32-bit float, widened

guide = p.PersonaValue("Ada, a patient guide", [calm], p.StyleSpec(tone="warm", verbosity=2))
print(guide)
print(guide.style)
print(guide.metadata)

print(repr(p.MbtiType("intj")), p.MbtiType("intj") == p.MbtiType("INTJ"))
print(p.Archetype("Hero"), p.CognitiveStack(*(p.CognitiveFunction(c) for c in ("Ni", "Te", "Fi", "Se"))))
try:
    p.Archetype("hero")
except ValueError as e:
    print("ValueError:", e)
