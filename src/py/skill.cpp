// The `skill` submodule: skills, skill sets, and the static and keyword skill strategies.
#include <fmt/format.h>

#include "py/builders.hpp"
#include "py/core_classes.hpp"
#include "py/frame/args.hpp"
#include "py/frame/method.hpp"
#include "py/frame/version.hpp"
#include "py/skill_classes.hpp"
#include "py/strategy_classes.hpp"
#include "skill/skill_strategy.hpp"

namespace kelvo::py {

namespace {

// ---------------------------------------------------------------------------------------
// Skill

constexpr Param kSkillParams[] = {{"id"},          {"name"},         {"instruction_fragment"}, opt("tool_overlay"),
                                  opt("memory_namespace"), opt("keywords"), opt("priority")};
PyObject* skill_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Arguments are read by their position in kSkillParams, so a parameter inserted in the middle
  // shifts the indexes below.
  Args a("Skill", kSkillParams, args, kwargs);
  skill::Skill s;
  s.id = SkillId(a.get<std::string>(0));
  s.name = a.get<std::string>(1);
  s.instruction_fragment = a.get<std::string>(2);
  s.tool_overlay = a.get_or<std::vector<std::string>>(3, {});
  // An omitted or None memory_namespace leaves the field at its default; otherwise the argument is
  // read as a MemoryNamespace instance.
  if (!a.none(4)) s.memory_namespace = a.instance<MemoryNamespace>(4);
  s.keywords = a.get_or<std::vector<std::string>>(5, {});
  // A missing priority becomes 5, the default that the text signature also shows, so the two have
  // to change together. The field is a std::uint8_t and cannot hold more than 255.
  s.priority = a.get_or<std::uint8_t>(6, 5);
  return new_instance_of(type, std::move(s));
}
using SkillBorrow = Borrowed<skill::Skill>;
Ref skill_id(PyObject* self) { return to_py_str(SkillBorrow(self)->id.value()); }
Ref skill_name(PyObject* self) { return to_py_str(SkillBorrow(self)->name); }
Ref skill_fragment(PyObject* self) { return to_py_str(SkillBorrow(self)->instruction_fragment); }
// The vector is converted on each access, so Python gets a new object each time: changing what
// `tool_overlay` or `keywords` returned leaves the skill as it was.
Ref skill_tool_overlay(PyObject* self) { return to_py(SkillBorrow(self)->tool_overlay); }
Ref skill_keywords(PyObject* self) { return to_py(SkillBorrow(self)->keywords); }
Ref skill_priority(PyObject* self) { return to_py(SkillBorrow(self)->priority); }
Ref skill_repr(PyObject* self) {
  SkillBorrow s(self);
  // fmt writes a std::uint8_t as a number, so a priority of 5 prints as `5` and not as a
  // character.
  return to_py_str(fmt::format("Skill(id={}, name={}, priority={})", s->id.value(), s->name, s->priority));
}

// ---------------------------------------------------------------------------------------
// SkillSet

constexpr Param kSkillSetParams[] = {{"id"}, {"version"}, {"skills"}};
PyObject* skill_set_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("SkillSet", kSkillSetParams, args, kwargs);
  skill::SkillSet set;
  set.id = a.get<std::string>(0);
  (void)a.get<std::string>(1);
  // The discarded read above makes a version that is not a str fail before the skills are looked
  // at. A str that does not parse is reported after them, by parse_version: if both are bad, the
  // skills error is the one raised.
  set.skills = a.instances<skill::Skill>(2);
  set.version = parse_version(a[1]);
  return new_instance_of(type, std::move(set));
}
using SetBorrow = Borrowed<skill::SkillSet>;
Ref skill_set_id(PyObject* self) { return to_py_str(SetBorrow(self)->id); }
// Rebuilt from the parsed version, not kept from the constructor argument.
Ref skill_set_version(PyObject* self) { return to_py_str(SetBorrow(self)->version.to_string()); }
Py_ssize_t skill_set_len(PyObject* self) {
  // This function goes into Py_sq_length without a trampoline, so it calls guard() itself: CPython
  // expects -1 with an error set, not a C++ exception. With a length and no bool slot, an empty
  // SkillSet is falsy.
  return guard([&] { return static_cast<Py_ssize_t>(SetBorrow(self)->size()); }, static_cast<Py_ssize_t>(-1));
}
Ref skill_set_repr(PyObject* self) {
  SetBorrow s(self);
  return to_py_str(fmt::format("SkillSet(id={}, version={}, skills={})", s->id, s->version.to_string(), s->size()));
}

// ---------------------------------------------------------------------------------------
// Strategies

constexpr Param kSkillsParam[] = {{"skills"}};
Ref fn_static_skill_strategy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("static_skill_strategy", kSkillsParam, args, nargs, kwnames);
  // The strategy gets its own vector of skills and does not depend on the Python list afterwards.
  std::vector<skill::Skill> skills = a.instances<skill::Skill>(0);
  return new_instance(SkillStrategyHandle{std::make_shared<skill::StaticSkillStrategy>(std::move(skills))});
}

constexpr Param kKeywordParams[] = {{"skills"}, {"keywords"}};
Ref fn_keyword_skill_strategy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("keyword_skill_strategy", kKeywordParams, args, nargs, kwnames);
  std::vector<skill::Skill> skills = a.instances<skill::Skill>(0);
  // Checked first because PyDict_GetItemWithError below requires a real dict.
  a.require_dict(1);
  // The loop edits the copies in `skills`, so the caller's Skill objects keep their keywords. Two
  // skills with the same name both get that name's entry, and dict entries that match no skill are
  // ignored.
  for (skill::Skill& s : skills) {
    // Looked up by the skill's name; an entry replaces the skill's own keywords.
    Ref key = to_py_str(s.name);
    Ref found = Ref::borrow(PyDict_GetItemWithError(a[1], key.get()));
    // A null result means either no entry or an error during the lookup; PyErr_Occurred() tells
    // them apart.
    if (!found && PyErr_Occurred()) rethrow_pending();
    // For a skill with keywords ["a"], an entry ["b"] gives ["b"], an empty list gives none, and
    // no entry keeps ["a"].
    if (found) s.keywords = from_py<std::vector<std::string>>(found.get());
  }
  return new_instance(SkillStrategyHandle{std::make_shared<skill::KeywordSkillStrategy>(std::move(skills))});
}

}  // namespace

ClassSpec ClassTraits<skill::Skill>::spec() {
  ClassSpec s;
  s.name = "Skill";
  s.submodule = "skill";
  s.text_signature =
      "(id, name, instruction_fragment, tool_overlay=None, memory_namespace=None, keywords=None, priority=5)";
  s.frozen = false;
  s.getters = {getter<skill_id>("id"),
               getter<skill_name>("name"),
               getter<skill_fragment>("instruction_fragment"),
               getter<skill_tool_overlay>("tool_overlay"),
               getter<skill_keywords>("keywords"),
               getter<skill_priority>("priority")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<skill_new>)}, {Py_tp_repr, slot(&unary_trampoline<skill_repr>)}};
  return s;
}

ClassSpec ClassTraits<skill::SkillSet>::spec() {
  ClassSpec s;
  s.name = "SkillSet";
  s.submodule = "skill";
  s.text_signature = "(id, version, skills)";
  s.frozen = false;
  // The skills themselves have no getter; Python sees their number through len() and the repr.
  s.getters = {getter<skill_set_id>("id"), getter<skill_set_version>("version")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<skill_set_new>)},
             {Py_tp_repr, slot(&unary_trampoline<skill_set_repr>)},
             {Py_sq_length, slot(&skill_set_len)}};
  return s;
}

void build_skill(Module& parent) {
  Module m = Module::create("skill");
  m.add_class<skill::Skill>();
  m.add_class<skill::SkillSet>();
  m.add_function(function<fn_static_skill_strategy>(
      "static_skill_strategy", "(skills)",
      "Build a `SkillStrategy` that always reports the same fixed set of\nskills as applicable."));
  m.add_function(function<fn_keyword_skill_strategy>(
      "keyword_skill_strategy", "(skills, keywords)",
      "Build a `SkillStrategy` that selects skills whose configured\ntrigger keywords appear in the user turn.\n\n"
      "`keywords` maps `skill_name -> [trigger_word, ...]`. Entries in\nthe dict replace any keywords already "
      "attached to the skill; a\nskill missing from the dict falls back to its own\n`Skill.keywords` list."));
  parent.attach(m);
}

}  // namespace kelvo::py
