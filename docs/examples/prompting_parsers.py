"""Output parsers, their format instructions, and a repair loop around a failing reply."""
import asyncio

from kelvo_agents._native import errors, guest, parser

CommaListParser, JsonParser, JsonSchemaParser = parser.CommaListParser, parser.JsonParser, parser.JsonSchemaParser
XmlParser, YamlParser, enum_parser = parser.XmlParser, parser.YamlParser, parser.enum_parser
output_fixing_parser, retry_with_error_parser = parser.output_fixing_parser, parser.retry_with_error_parser
repair_model_from_factory = parser.repair_model_from_factory

class FixJson:
    """A stand-in for a model call that repairs a reply."""

    def __init__(self):
        self.calls = 0

    async def repair(self, original, hint):
        self.calls += 1
        print(f"repair #{self.calls} saw: {hint.splitlines()[0]!r}")
        return '{"name": "Ada", "age": 36}'


async def main():
    print(await XmlParser().parse("<name>Ada</name><age> 36 </age>"))
    print(await JsonParser().parse('```json\n{"ok": true}\n```'))
    print(await YamlParser().parse("name: Ada\nsite: https://example.org"))
    print(await CommaListParser().parse("red, green, , blue"))
    print(await enum_parser(["Yes", "No"]).parse("  yes "))
    print(JsonSchemaParser({"type": "object", "required": ["name"]}).format_instructions())
    try:
        await JsonParser().parse("[1] extra")
    except errors.AgentError as e:
        print(f"AgentError: {e}")

    fixer = FixJson()
    guest.register_repair_model_factory("fix", fixer)
    schema = JsonSchemaParser({"type": "object", "required": ["name"]}).to_parser()
    fixing = output_fixing_parser(schema, repair_model_from_factory("fix"), max_attempts=2)
    print(await fixing.parse("name: Ada"))
    retrying = retry_with_error_parser(schema, repair_model_from_factory("fix"), "Describe Ada as JSON")
    print(await retrying.parse("[]"))


asyncio.run(main())
