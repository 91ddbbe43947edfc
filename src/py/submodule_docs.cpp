// One-line descriptions of the submodules, shown by help() and __doc__.
#include <string>

#include "py/builders.hpp"

namespace kelvo::py {
namespace {

// Both pointers refer to string literals, which live as long as the program, so the table owns
// nothing.
struct Description {
  // Looked up as an attribute of the parent, so it must equal the name the submodule was attached
  // under.
  const char* name;
  const char* doc;
};

// The order of entries has no effect on the result. An entry without a matching submodule is
// skipped, and a submodule without an entry keeps whatever docstring it has.
constexpr Description kDescriptions[] = {
    {"errors", "The package's exception types: AgentError and its ten subclasses."},
    {"core", "Shared vocabulary: identifiers, budgets, memory records, token usage and finish reasons."},
    {"callable", "Callables and their combinators: pipelines, retry, timeout, fallbacks, run configuration, "
                 "fan-out and branch."},
    {"strategy", "Values that strategies exchange with the agent core, and handles over native strategies."},
    {"embed", "Embedders and vector indexes."},
    {"memory", "Memory stores and memory strategies."},
    {"instruction", "Prompt templates and instruction strategies."},
    {"context", "Context fragments and their packing under a token budget."},
    {"state", "State checkpointing."},
    {"observability", "Trace events, event buses, run trees and tracers."},
    {"org", "Organisations, departments and teams, with routing between their members."},
    {"registry", "The artifact registry and its regression gate."},
    {"retriever", "Retrievers over documents: BM25, vector, ensemble, multi-query and others."},
    {"ingest", "Document loaders, splitters and the ingestion pipeline."},
    {"tool", "Tool descriptors, schemas, returns, tool sets, streamed tool-call assembly and tool strategies."},
    {"skill", "Skills, skill sets and skill strategies."},
    {"persona", "Personas: their records, rendering, strategies and reconciliation."},
    {"parser", "Output parsers, their repair loops and streaming partial JSON."},
    {"cache", "The language-model response cache."},
    {"agent", "Agents built from guest strategies and tools, and the turns they run."},
    {"workflow", "Workflows run as DAGs of registered callables and predicates."},
    {"harness", "Harness loops driven by loop and termination strategies."},
    {"eval", "Scorers and their outcomes."},
    {"host", "The agent host: agents kept as folders on disk and run as actors."},
    {"guest", "Registering Python objects as strategies, tools and other parts, and building native "
              "components from them."},
    {"stt", "Speech-to-text runtimes and streaming sessions."},
    {"stt_harness", "The speech-to-text session harness."},
    {"coding_cli", "Runs of external coding-agent command-line programs."},
    {"agent_sdk", "Agent-SDK runs and sessions over a Python backend or the mock, and invoke_tool, which runs a "
                  "registered guest tool."},
    {"sandbox", "Code sandboxes with a warm pool and placement."},
    {"channel", "Messaging channels with deduplication and retrying delivery."},
    {"tts", "Text-to-speech backends and realtime sessions."},
    {"voice", "Voice sessions and voice conversations."},
    {"voice_extras", "Diarizers, voice-activity detectors and phonemizers."},
};

// Until its builder registers something, a submodule says that it is empty rather than
// promising what is not there yet.
constexpr const char kEmptyNote[] = " Not built yet: this submodule is empty.";

}  // namespace

// Must run after the builders have attached and filled their submodules. A submodule that is not
// there yet is passed over, and one that is still empty gets the empty note. A second run would
// not take that note back, since by then the docstring is no longer None.
void describe_submodules(Module& parent) {
  for (const Description& d : kDescriptions) {
    Ref sub = parent.find_attr(d.name);
    // Guards against a missing attribute and against one of the same name that is not a module.
    if (!sub || !PyModule_Check(sub.get())) continue;
    Module m(std::move(sub));
    Ref existing = m.find_attr("__doc__");
    // CPython gives a new module a __doc__ of None, so None counts as having no docstring.
    if (existing && existing.get() != Py_None) continue;  // the builder's own docstring stands
    std::string doc = d.doc;
    // The presence of __all__ is the sign that something was registered. Without it, "state" would
    // read "State checkpointing. Not built yet: this submodule is empty."
    if (!m.find_attr("__all__")) doc += kEmptyNote;
    // The length is passed explicitly, and the bytes are read as UTF-8.
    Ref text = check(PyUnicode_FromStringAndSize(doc.data(), static_cast<Py_ssize_t>(doc.size())));
    check_status(PyObject_SetAttrString(m.get(), "__doc__", text.get()));
  }
}

}  // namespace kelvo::py
