/*
 * Gives Python objects something to hold for instruction strategies, example selectors, few-shot
 * templates, parsers and repair models. Each handle struct wraps one pointer, so the Python object
 * and the C++ code can refer to the same underlying object. The ClassTraits specialisations
 * declare only spec(), whose definition belongs in a source file. Code that binds one of these
 * types has to see its declaration before it uses ClassTraits<T>.
 */
#pragma once
// Python classes of the `instruction` and `parser` submodules that other binding files
// need: the handles the guest adapters return into, and RenderedInstructions.
#include <memory>

#include "strategy/interfaces.hpp"
#include "instruction/few_shot.hpp"
#include "instruction/strategies.hpp"
#include "parser/partial_json.hpp"
#include "parser/repair.hpp"
#include "py/frame/class.hpp"

namespace kelvo::py {

struct TaskStrategyHandle {
  std::shared_ptr<const instruction::TaskStrategy> strategy;
};
struct BehaviorStrategyHandle {
  std::shared_ptr<const instruction::BehaviorStrategy> strategy;
};
struct InstructionStrategyHandle {
  // Unlike the task and behavior handles above, this pointee is not const, so non-const methods
  // can be called through it.
  std::shared_ptr<strategy::InstructionStrategy> strategy;
};
struct ExampleSelectorHandle {
  instruction::ExampleSelectorPtr selector;
};
struct FewShotHandle {
  std::shared_ptr<const instruction::FewShotChatTemplate> tmpl;
};
struct ParserHandle {
  parser::ValueParserPtr parser;
};
struct RepairModelHandle {
  parser::RepairModelPtr model;
};

// Undefined again below the list, so including this header does not leave the macro behind.
#define KELVO_PROMPTING_CLASS(T) \
  template <>                    \
  struct ClassTraits<T> {        \
    static ClassSpec spec();     \
  };

KELVO_PROMPTING_CLASS(strategy::RenderedInstructions)
KELVO_PROMPTING_CLASS(instruction::RenderedMessage)
KELVO_PROMPTING_CLASS(instruction::StringTemplate)
KELVO_PROMPTING_CLASS(instruction::MessageTemplate)
KELVO_PROMPTING_CLASS(instruction::ChatPromptTemplate)
KELVO_PROMPTING_CLASS(instruction::ChatPromptTemplateBuilder)
KELVO_PROMPTING_CLASS(instruction::Example)
KELVO_PROMPTING_CLASS(ExampleSelectorHandle)
KELVO_PROMPTING_CLASS(FewShotHandle)
KELVO_PROMPTING_CLASS(InstructionStrategyHandle)
KELVO_PROMPTING_CLASS(TaskStrategyHandle)
KELVO_PROMPTING_CLASS(BehaviorStrategyHandle)
KELVO_PROMPTING_CLASS(ParserHandle)
KELVO_PROMPTING_CLASS(RepairModelHandle)
KELVO_PROMPTING_CLASS(parser::StreamingPartialJsonParser)
#undef KELVO_PROMPTING_CLASS

}  // namespace kelvo::py
