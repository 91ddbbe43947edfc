// Rows 17–23 and 25 of the `host` submodule: the chat preview, the prompt blocks and skill
// selection (row 18, the router class, is registered here in its place; its members live in
// host_routing.cpp).
#include <algorithm>

#include "host/prompt_blocks.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/method.hpp"
#include "py/frame/module.hpp"
#include "py/host_classes.hpp"
#include "py/host_frame.hpp"

namespace kelvo::py {
namespace {

using Args_ = PyObject* const*;

// Pure functions of one loaded agent, each with the signature "(loaded)".
constexpr Param kLoadedParam[] = {{"loaded"}};
template <auto Render>
Ref render_block(const char* name, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a(name, kLoadedParam, args, nargs, kwnames);
  host::LoadedAgent loaded = a.instance<host::LoadedAgent>(0);
  return to_py(Render(loaded));
}
Ref persona_block(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  return render_block<&host::render_persona_block>("render_persona_block", args, nargs, kwnames);
}
Ref rules_block(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  return render_block<&host::render_rules_block>("render_rules_block", args, nargs, kwnames);
}
Ref memory_block(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  return render_block<&host::render_memory_block>("render_memory_block", args, nargs, kwnames);
}
Ref user_block(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  return render_block<&host::render_user_block>("render_user_block", args, nargs, kwnames);
}
Ref system_prompt(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  return render_block<&host::build_system_prompt>("build_system_prompt", args, nargs, kwnames);
}

constexpr Param kPreviewParams[] = {{"loaded"}, {"user_message"}};
Ref chat_preview(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("render_chat_preview", kPreviewParams, args, nargs, kwnames);
  host::LoadedAgent loaded = a.instance<host::LoadedAgent>(0);
  std::string message = a.get<std::string>(1);
  return to_py_str(host::render_chat_preview(loaded, message));
}

// Any sequence of SkillDefinition objects except a str; iteration errors name the argument.
constexpr std::size_t kMostPresized = 1024;

std::vector<host::SkillDefinition> skills_arg(const Args& a, std::size_t i) {
  std::vector<host::SkillDefinition> out;
  try {
    check_sequence(a[i]);
    if (!PySequence_Check(a[i])) raise_cannot_convert(a[i], "PySequence");
    // The sequence's own length only sizes the list, up to a bound: it may claim far more
    // than iterating it gives (or than memory holds), and the list grows past it as needed.
    Py_ssize_t n = PySequence_Size(a[i]);
    if (n < 0) {
      PyErr_Clear();
    } else {
      out.reserve(std::min(static_cast<std::size_t>(n), kMostPresized));
    }
    Ref it = check(PyObject_GetIter(a[i]));
    while (PyObject* item = PyIter_Next(it.get())) {
      Ref hold = Ref::steal(item);
      out.push_back(value_of<host::SkillDefinition>(item));
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
  } catch (const PyErrorSet&) {
    a.prefix_type_error(i);
  }
  return out;
}

constexpr Param kSelectParams[] = {{"skills"}, {"user_message"}};
Ref select_skills(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("select_skills_for", kSelectParams, args, nargs, kwnames);
  std::vector<host::SkillDefinition> skills = skills_arg(a, 0);
  std::string message = a.get<std::string>(1);
  return records_to_py(host::select_skills_for(skills, message));
}

}  // namespace

void add_prompt_blocks_and_router(Module& m) {
  m.add_function(function<chat_preview>("render_chat_preview", "(loaded, user_message)"));
  m.add_class<host::AgentRouter>();
  m.add_function(function<persona_block>("render_persona_block", "(loaded)"));
  m.add_function(function<rules_block>("render_rules_block", "(loaded)"));
  m.add_function(function<memory_block>("render_memory_block", "(loaded)"));
  m.add_function(function<user_block>("render_user_block", "(loaded)"));
  m.add_function(function<system_prompt>("build_system_prompt", "(loaded)"));
}

void add_skill_selection(Module& m) {
  m.add_function(function<select_skills>("select_skills_for", "(skills, user_message)"));
}

}  // namespace kelvo::py
