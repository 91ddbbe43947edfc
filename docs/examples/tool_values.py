"""Tool descriptors, schemas, the values a tool may return, and tool sets."""
from kelvo_agents._native import callable as kc
from kelvo_agents._native import tool

# A descriptor names a tool and describes its arguments with a JSON schema.
schema = tool.ToolSchema({"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]})
weather = tool.ToolDescriptor("weather-v1", "weather", "Current weather for a city.", schema)
print(weather, weather.description)
print(weather.schema())
print(tool.ToolDescriptor("clock-v1", "clock", "Tells the time.").schema())  # the empty object schema

# What a rich tool may hand back: content, content plus an artifact, or a control command.
print(tool.ToolReturn.content({"temp_c": 3}).to_dict())
print(tool.ToolReturn.content_and_artifact("chart ready", {"png": "chart.png"}).to_dict())
print(tool.ToolReturn.command(tool.ToolControl.done("finished")).to_dict())
print(tool.ToolControl.handoff("billing", {"reason": "refund"}).to_dict())
print(tool.ToolControl.update({"step": 2, "mode": "review"}).to_dict())  # keeps the dict's order

# A handoff tool is named after the label of the callable it hands off to.
billing = kc.lambda_(lambda x, ctx: x, "billing")
handoff = tool.HandoffTool(billing)
print(handoff, handoff.descriptor(), "|", handoff.descriptor().description)

# Tool sets are versioned; filled ones come from guest.build_guest_toolset.
print(tool.ToolSet("toolbox", "1.4.0"), tool.PermissionSpec(["network"], requires_explicit_grant=True))
try:
    tool.ToolSet("toolbox", "1.4")
except ValueError as e:
    print("bad version:", e)
