// Skill validation and scaffolding (rows 24, 26 and 27 of the `host` submodule), crons and the
// scheduler (rows 33–38), skill proposals and history (rows 50–56), checkpoint branches (rows 57–67) and evaluation suites with the suite runner
// (rows 75–83). Everything here is file work or in-memory state, done on the calling thread.
#include <memory>

#include "host/branching.hpp"
#include "host/cron.hpp"
#include "host/curator.hpp"
#include "host/eval_suite.hpp"
#include "host/skill_file.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/frame/module.hpp"
#include "py/host_classes.hpp"
#include "py/host_frame.hpp"
#include "py/host_life.hpp"

namespace kelvo::py {

// The scheduler is shared state: every Python object made from one refers to it.
struct SchedulerHandle {
  // value_of gives a const handle, but that constness stops at the pointer. This is how methods
  // can change the scheduler although the Python object's own value stays fixed.
  std::shared_ptr<host::Scheduler> scheduler;
};

template <>
struct ClassTraits<host::SkillValidationReport> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<host::CronEntry> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<host::CronFireResult> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<SchedulerHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<host::SkillProposal> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<host::Checkpoint> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<host::EvalCase> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<host::EvalSuite> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<EvalCaseResult> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<EvalRun> {
  static ClassSpec spec();
};

namespace {

using Args_ = PyObject* const*;
namespace fs = std::filesystem;

// The value of a frozen host object given as argument i ("argument 'x': ..." when it is not one).
template <class T>
const T& frozen_arg(const Args& a, std::size_t i) {
  // The returned reference points into the Python object, so it holds only while the argument is
  // alive; the bindings below use it within the call. prefix_type_error has to leave by throwing,
  // as no return value follows it.
  try {
    return value_of<T>(a[i]);
  } catch (const PyErrorSet&) {
    a.prefix_type_error(i);
  }
}

Ref none() { return Ref::borrow(Py_None); }

// Only a missing string becomes None; an empty one stays an empty str.
Ref opt_str(const std::optional<std::string>& s) { return s ? to_py_str(*s) : none(); }

Ref str_list(const std::vector<std::string>& items) { return to_py(items); }

// Shared by validate_skills, list_proposals, current_branch and list_branches, so renaming the
// parameter changes the accepted keyword in all four.
constexpr Param kPathsParam[] = {{"paths"}};

// ---------------------------------------------------------------------------------------
// Skill validation and scaffolding

Ref report_skill_id(PyObject* self) { return to_py_str(value_of<host::SkillValidationReport>(self).skill_id); }
Ref report_path(PyObject* self) { return path_to_py(value_of<host::SkillValidationReport>(self).path); }
// A new list is built on each read, so a change made to it in Python does not reach the report.
Ref report_errors(PyObject* self) { return str_list(value_of<host::SkillValidationReport>(self).errors); }
Ref report_warnings(PyObject* self) { return str_list(value_of<host::SkillValidationReport>(self).warnings); }
Ref report_ok(PyObject* self) { return to_py(value_of<host::SkillValidationReport>(self).ok()); }

constexpr Param kScaffoldSkillParams[] = {{"paths"}, {"skill_id"}, {"name"}, opt("priority"), opt("keywords")};
// The positions passed to Args follow the parameter table, so a parameter inserted in the middle
// shifts every later index in the body. All conversions come before the host call, which means a
// wrong argument type raises before any scaffolding starts.
Ref scaffold_skill_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("scaffold_skill", kScaffoldSkillParams, args, nargs, kwnames);
  const auto& paths = frozen_arg<host::AgentPaths>(a, 0);
  std::string skill_id = a.get<std::string>(1);
  std::string name = a.get<std::string>(2);
  // given() tells an omitted argument from None: leaving priority out gives 5, while None goes on
  // to the integer conversion. For keywords on the next line, None and omission both give an empty
  // list.
  const auto priority = a.given(3) ? a.get<std::uint8_t>(3) : std::uint8_t{5};
  const auto keywords = a.get_or<std::vector<std::string>>(4, {});
  return path_to_py(host_value(host::scaffold_skill(paths, skill_id, name, priority, keywords)));
}

Ref validate_skills_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("validate_skills", kPathsParam, args, nargs, kwnames);
  // A report with errors in it is still a normal result, returned in the list. host_value raises
  // only when the validation call itself fails.
  return records_to_py(host_value(host::validate_skills(frozen_arg<host::AgentPaths>(a, 0))));
}

// ---------------------------------------------------------------------------------------
// CronEntry, CronFireResult, Scheduler

constexpr Param kCronEntryParams[] = {{"id"}, {"expression"}, {"call"}, opt("input"), opt("enabled")};
// The expression is stored as given and is not parsed here. With only the three required
// arguments, the entry gets enabled True and an empty JSON object as input.
PyObject* cron_entry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("CronEntry", kCronEntryParams, args, kwargs);
  host::CronEntry e;
  e.id = a.get<std::string>(0);
  e.expression = a.get<std::string>(1);
  e.enabled = a.given(4) ? a.get<bool>(4) : true;  // None is not a flag
  e.call = py_to_json(a[2]);
  // None and an omitted input both become an empty object, so input=None reads back as {} and not
  // as None.
  e.input = a.none(3) ? json::Value::object() : py_to_json(a[3]);
  return new_instance_of(type, std::move(e));
}
Ref cron_id(PyObject* self) { return to_py_str(value_of<host::CronEntry>(self).id); }
Ref cron_expression(PyObject* self) { return to_py_str(value_of<host::CronEntry>(self).expression); }
Ref cron_enabled(PyObject* self) { return to_py(value_of<host::CronEntry>(self).enabled); }
// The stored JSON is converted on each read, so editing the returned object does not change the
// entry.
Ref cron_call(PyObject* self) { return json_to_py(value_of<host::CronEntry>(self).call); }
Ref cron_input(PyObject* self) { return json_to_py(value_of<host::CronEntry>(self).input); }

Ref fire_cron_id(PyObject* self) { return to_py_str(value_of<host::CronFireResult>(self).cron_id); }
Ref fire_at(PyObject* self) { return to_py(value_of<host::CronFireResult>(self).fired_at_ms); }
Ref fire_call(PyObject* self) { return json_to_py(value_of<host::CronFireResult>(self).call); }
Ref fire_input(PyObject* self) { return json_to_py(value_of<host::CronFireResult>(self).input); }

PyObject* scheduler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("Scheduler", {}, args, kwargs);
  // Each Scheduler() call in Python starts a scheduler of its own; the sharing is between copies
  // of one handle.
  return new_instance_of(type, SchedulerHandle{std::make_shared<host::Scheduler>()});
}
// The reference is borrowed from the handle's shared_ptr, so it is good only while self is alive,
// which the caller of a method guarantees for the length of the call.
host::Scheduler& scheduler_of(PyObject* self) { return *value_of<SchedulerHandle>(self).scheduler; }

constexpr Param kEntryParam[] = {{"entry"}};
Ref scheduler_register(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Scheduler.register", kEntryParam, args, nargs, kwnames);
  // The entry is copied before it is moved into the scheduler. The caller's CronEntry stays intact
  // and can be registered again or with another scheduler.
  host::CronEntry entry = frozen_arg<host::CronEntry>(a, 0);
  return to_py(host_value(scheduler_of(self).register_entry(std::move(entry))));
}
constexpr Param kIdParam[] = {{"id"}};
Ref scheduler_remove(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Scheduler.remove", kIdParam, args, nargs, kwnames);
  // remove has no host error to unwrap, so its return value goes straight to Python, unlike that
  // of register.
  return to_py(scheduler_of(self).remove(a.get<std::string>(0)));
}
Ref scheduler_list(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Scheduler.list", {}, args, nargs, kwnames);
  return records_to_py(scheduler_of(self).list());
}
// The caller passes no time, so what counts as due is decided by the scheduler. The binding
// returns records holding each call and its input as data and does not run the calls itself.
Ref scheduler_fire_due(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Scheduler.fire_due", {}, args, nargs, kwnames);
  return records_to_py(scheduler_of(self).fire_due());
}

constexpr Param kExprParam[] = {{"expr"}};
// A failure here means the caller's text is malformed, so it is raised as ValueError and does not
// go through host_value, which would make it a RuntimeError.
Ref parse_expression_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("parse_expression", kExprParam, args, nargs, kwnames);
  auto secs = host::parse_expression(a.get<std::string>(0));
  if (!secs) host_error_to_value_error(secs.error());
  return to_py(*secs);
}

constexpr Param kScaffoldCronParams[] = {{"crons_dir"}, {"cron_id"}, {"expression"}, {"call"}};
// The call is converted to JSON before the host function runs, so a value that has no JSON form
// raises before scaffolding begins.
Ref scaffold_cron_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("scaffold_cron", kScaffoldCronParams, args, nargs, kwnames);
  fs::path dir = path_arg(a, 0);
  std::string id = a.get<std::string>(1);
  std::string expression = a.get<std::string>(2);
  json::Value call = py_to_json(a[3]);
  return path_to_py(host_value(host::scaffold_cron(dir, id, expression, call)));
}

constexpr Param kCronsDirParam[] = {{"crons_dir"}};
Ref load_crons_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("load_crons", kCronsDirParam, args, nargs, kwnames);
  // The folder may be a str or an os.PathLike. The result keeps the order in which the host
  // function gives the entries.
  return records_to_py(host_value(host::load_crons(path_arg(a, 0))));
}

// ---------------------------------------------------------------------------------------
// Skill proposals and history

constexpr Param kProposalParams[] = {{"agent_id"}, {"skill_id"},     {"name"},        {"body"},
                                     opt("keywords"), opt("tool_overlay"), opt("priority"), opt("rationale"),
                                     opt("success_rate")};
// Builds the proposal in memory only; nothing is written until it is passed to write_proposal or
// promote_proposal. Fields are converted in parameter order, so the first bad argument is the one
// reported.
PyObject* proposal_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("SkillProposal", kProposalParams, args, kwargs);
  host::SkillProposal p;
  p.agent_id = a.get<std::string>(0);
  p.skill_id = a.get<std::string>(1);
  p.name = a.get<std::string>(2);
  p.body = a.get<std::string>(3);
  // None and an omitted argument both give an empty list, for keywords as well as for
  // tool_overlay.
  p.keywords = a.get_or<std::vector<std::string>>(4, {});
  p.tool_overlay = a.get_or<std::vector<std::string>>(5, {});
  // None is not a priority: only an absent argument gives the default.
  p.priority = a.given(6) ? a.get<std::uint8_t>(6) : std::uint8_t{5};
  p.rationale = a.get_opt<std::string>(7);
  // rationale and success_rate have no default value. They stay absent when omitted or None, and
  // their getters then return None.
  p.success_rate = a.get_opt<double>(8);
  return new_instance_of(type, std::move(p));
}
Ref proposal_agent_id(PyObject* self) { return to_py_str(value_of<host::SkillProposal>(self).agent_id); }
Ref proposal_skill_id(PyObject* self) { return to_py_str(value_of<host::SkillProposal>(self).skill_id); }
Ref proposal_keywords(PyObject* self) { return str_list(value_of<host::SkillProposal>(self).keywords); }
Ref proposal_priority(PyObject* self) { return to_py(value_of<host::SkillProposal>(self).priority); }
Ref proposal_rationale(PyObject* self) { return opt_str(value_of<host::SkillProposal>(self).rationale); }
// The test is for presence and not for the value, so a rate of 0.0 comes back as 0.0 and only a
// missing one gives None.
Ref proposal_success_rate(PyObject* self) {
  const auto& r = value_of<host::SkillProposal>(self).success_rate;
  return r ? to_py(*r) : none();
}
Ref proposal_to_markdown(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("SkillProposal.to_markdown", {}, args, nargs, kwnames);
  // Rendering can fail, in which case the host error is raised as RuntimeError instead of
  // returning partial text.
  return to_py_str(host_value(value_of<host::SkillProposal>(self).to_markdown()));
}

constexpr Param kPromoteParams[] = {{"paths"}, {"proposal"}, {"history_limit"}};
// paths and proposal are references into the caller's objects, which stay alive for the call.
// history_limit has no default, so the caller has to choose one each time.
Ref promote_proposal_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("promote_proposal", kPromoteParams, args, nargs, kwnames);
  const auto& paths = frozen_arg<host::AgentPaths>(a, 0);
  const auto& proposal = frozen_arg<host::SkillProposal>(a, 1);
  const auto limit = a.get<std::uint64_t>(2);
  return path_to_py(host_value(host::promote_proposal(paths, proposal, limit)));
}
constexpr Param kWriteProposalParams[] = {{"paths"}, {"proposal"}};
Ref write_proposal_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("write_proposal", kWriteProposalParams, args, nargs, kwnames);
  const auto& paths = frozen_arg<host::AgentPaths>(a, 0);
  const auto& proposal = frozen_arg<host::SkillProposal>(a, 1);
  return path_to_py(host_value(host::write_proposal(paths, proposal)));
}
// Shared by reject_proposal, revert_skill and list_history, which therefore accept the same two
// names.
constexpr Param kSkillIdParams[] = {{"paths"}, {"skill_id"}};
Ref reject_proposal_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("reject_proposal", kSkillIdParams, args, nargs, kwnames);
  const auto& paths = frozen_arg<host::AgentPaths>(a, 0);
  // The host function's own result is passed on to Python, and only a host error raises.
  return to_py(host_value(host::reject_proposal(paths, a.get<std::string>(1))));
}
Ref revert_skill_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("revert_skill", kSkillIdParams, args, nargs, kwnames);
  const auto& paths = frozen_arg<host::AgentPaths>(a, 0);
  // There are three outcomes: a host error raises, a restored file gives its path, and a
  // successful call that restored nothing gives None.
  auto restored = host_value(host::revert_skill(paths, a.get<std::string>(1)));
  return restored ? path_to_py(*restored) : none();
}
Ref list_proposals_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("list_proposals", kPathsParam, args, nargs, kwnames);
  return str_list(host_value(host::list_proposals(frozen_arg<host::AgentPaths>(a, 0))));
}
Ref list_history_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("list_history", kSkillIdParams, args, nargs, kwnames);
  const auto& paths = frozen_arg<host::AgentPaths>(a, 0);
  // Gives paths as str, not file contents, in the order the host function returns them.
  return paths_to_py(host_value(host::list_history(paths, a.get<std::string>(1))));
}

// ---------------------------------------------------------------------------------------
// Checkpoint branches

Ref cp_branch_id(PyObject* self) { return to_py_str(value_of<host::Checkpoint>(self).branch_id); }
Ref cp_agent_id(PyObject* self) { return to_py_str(value_of<host::Checkpoint>(self).agent_id); }
Ref cp_ts_ms(PyObject* self) { return to_py(value_of<host::Checkpoint>(self).ts_ms); }
Ref cp_working_memory(PyObject* self) { return json_to_py(value_of<host::Checkpoint>(self).working_memory); }
// None means that the checkpoint holds no thread head. The JSON is converted only when there is
// one.
Ref cp_thread_head(PyObject* self) {
  const auto& h = value_of<host::Checkpoint>(self).thread_head;
  return h ? json_to_py(*h) : none();
}
Ref cp_parent_branch(PyObject* self) { return opt_str(value_of<host::Checkpoint>(self).parent_branch); }
// The path is optional in the checkpoint itself, so callers must be ready for None here.
Ref cp_path(PyObject* self) {
  const auto& p = value_of<host::Checkpoint>(self).path;
  return p ? path_to_py(*p) : none();
}

constexpr Param kWriteCheckpointParams[] = {{"paths"}, {"branch_id"}, {"working_memory"}, opt("thread_head"),
                                            opt("parent_branch")};
// None is treated differently by position: working_memory=None is converted like any other value
// and stored as JSON null, while thread_head=None and parent_branch=None mean that there is none.
Ref write_checkpoint_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("write_checkpoint", kWriteCheckpointParams, args, nargs, kwnames);
  const auto& paths = frozen_arg<host::AgentPaths>(a, 0);
  std::string branch = a.get<std::string>(1);
  std::optional<std::string> parent = a.get_opt<std::string>(4);
  json::Value memory = py_to_json(a[2]);
  std::optional<json::Value> head;
  // head is left unset for None, so a thread head of JSON null cannot be given from Python; it
  // always counts as absent.
  if (!a.none(3)) head = py_to_json(a[3]);
  // The three values are moved because they are not needed again. The checkpoint that the host
  // function returns becomes the new Python object, so the caller sees what was recorded without
  // reading it back.
  return new_instance(
      host_value(host::write_checkpoint(paths, branch, std::move(memory), std::move(head), std::move(parent))));
}
// Shared by latest_checkpoint, switch_branch and list_checkpoints.
constexpr Param kBranchParams[] = {{"paths"}, {"branch_id"}};
Ref latest_checkpoint_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("latest_checkpoint", kBranchParams, args, nargs, kwnames);
  const auto& paths = frozen_arg<host::AgentPaths>(a, 0);
  // Having no checkpoint is not an error: the result is None, and an exception is raised only when
  // the lookup fails.
  auto cp = host_value(host::latest_checkpoint(paths, a.get<std::string>(1)));
  return cp ? new_instance(std::move(*cp)) : none();
}
constexpr Param kForkParams[] = {{"paths"}, {"source"}, {"new_branch"}};
// source and new_branch are both plain strings, so the compiler would not notice if they were
// swapped; their order must match the host function's.
Ref fork_branch_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("fork_branch", kForkParams, args, nargs, kwnames);
  const auto& paths = frozen_arg<host::AgentPaths>(a, 0);
  std::string source = a.get<std::string>(1);
  std::string target = a.get<std::string>(2);
  return new_instance(host_value(host::fork_branch(paths, source, target)));
}
Ref current_branch_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("current_branch", kPathsParam, args, nargs, kwnames);
  return to_py_str(host_value(host::current_branch(frozen_arg<host::AgentPaths>(a, 0))));
}
Ref switch_branch_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("switch_branch", kBranchParams, args, nargs, kwnames);
  const auto& paths = frozen_arg<host::AgentPaths>(a, 0);
  // There is no value to return. host_value is still needed, because without it a failed switch
  // would look like success to Python.
  host_value(host::switch_branch(paths, a.get<std::string>(1)));
  return none();
}
constexpr Param kDeleteParams[] = {{"paths"}, {"branch_id"}, opt("force")};
Ref delete_branch_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("delete_branch", kDeleteParams, args, nargs, kwnames);
  const auto& paths = frozen_arg<host::AgentPaths>(a, 0);
  std::string branch = a.get<std::string>(1);
  // Deletion is not forced unless asked for. Only an omitted argument gives False; None goes on to
  // the bool conversion.
  const bool force = a.given(2) ? a.get<bool>(2) : false;
  host_value(host::delete_branch(paths, branch, force));
  return none();
}
Ref list_branches_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("list_branches", kPathsParam, args, nargs, kwnames);
  return str_list(host_value(host::list_branches(frozen_arg<host::AgentPaths>(a, 0))));
}
Ref list_checkpoints_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("list_checkpoints", kBranchParams, args, nargs, kwnames);
  const auto& paths = frozen_arg<host::AgentPaths>(a, 0);
  // Returns the paths of the checkpoints and not Checkpoint objects, which latest_checkpoint
  // gives.
  return paths_to_py(host_value(host::list_checkpoints(paths, a.get<std::string>(1))));
}
constexpr Param kPruneParams[] = {{"paths"}, {"branch_id"}, {"keep"}};
Ref prune_branch_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("prune_branch", kPruneParams, args, nargs, kwnames);
  const auto& paths = frozen_arg<host::AgentPaths>(a, 0);
  std::string branch = a.get<std::string>(1);
  // Converted to an unsigned count before the host function is called, so a value that does not
  // convert raises before anything is pruned.
  const auto keep = a.get<std::uint64_t>(2);
  return to_py(host_value(host::prune_branch(paths, branch, keep)));
}
constexpr Param kDiffParams[] = {{"paths"}, {"a"}, {"b"}};
// Returns a plain dict and not a host class. With one changed key "x" and nothing added or
// removed, it has the form {"added_keys": [], "removed_keys": [], "changed_keys": [{"key": "x",
// "a": ..., "b": ...}]}.
Ref diff_branches_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("diff_branches", kDiffParams, args, nargs, kwnames);
  const auto& paths = frozen_arg<host::AgentPaths>(a, 0);
  std::string first = a.get<std::string>(1);
  std::string second = a.get<std::string>(2);
  host::BranchDiff diff = host_value(host::diff_branches(paths, first, second));
  Ref out = check(PyDict_New());
  // PyDict_SetItemString takes a reference of its own and does not steal one, so the temporary Ref
  // may release the list at the end of the statement. The status is checked so that a failed
  // insert raises.
  check_status(PyDict_SetItemString(out.get(), "added_keys", str_list(diff.added_keys).get()));
  check_status(PyDict_SetItemString(out.get(), "removed_keys", str_list(diff.removed_keys).get()));
  // The list starts empty and grows by PyList_Append, which also takes its own reference; change
  // can then be released at the end of each turn. A list made with its full size would have unset
  // slots if a conversion failed midway.
  Ref changes = check(PyList_New(0));
  for (const auto& c : diff.changed_keys) {
    Ref change = check(PyDict_New());
    check_status(PyDict_SetItemString(change.get(), "key", to_py_str(c.key).get()));
    check_status(PyDict_SetItemString(change.get(), "a", json_to_py(c.a).get()));
    check_status(PyDict_SetItemString(change.get(), "b", json_to_py(c.b).get()));
    check_status(PyList_Append(changes.get(), change.get()));
  }
  check_status(PyDict_SetItemString(out.get(), "changed_keys", changes.get()));
  return out;
}

// ---------------------------------------------------------------------------------------
// Evaluation suites

Ref case_id(PyObject* self) { return to_py_str(value_of<host::EvalCase>(self).id); }
Ref case_input(PyObject* self) { return to_py_str(value_of<host::EvalCase>(self).input); }
Ref case_expected(PyObject* self) { return json_to_py(value_of<host::EvalCase>(self).expected); }

Ref suite_id(PyObject* self) { return to_py_str(value_of<host::EvalSuite>(self).id); }
Ref suite_scorer(PyObject* self) { return to_py_str(value_of<host::EvalSuite>(self).scorer); }
Ref suite_description(PyObject* self) { return opt_str(value_of<host::EvalSuite>(self).description); }
// records_to_py takes its vector by value, so the cases are copied and the suite keeps its own.
// Each read gives a new list of new EvalCase objects, so two reads are equal in content but not
// the same objects.
Ref suite_cases(PyObject* self) { return records_to_py(value_of<host::EvalSuite>(self).cases); }

Ref result_case_id(PyObject* self) { return to_py_str(value_of<EvalCaseResult>(self).case_id); }
Ref result_passed(PyObject* self) { return to_py(value_of<EvalCaseResult>(self).passed); }
Ref result_score(PyObject* self) { return to_py(value_of<EvalCaseResult>(self).score); }
Ref result_reason(PyObject* self) { return opt_str(value_of<EvalCaseResult>(self).reason); }
Ref result_output(PyObject* self) { return to_py_str(value_of<EvalCaseResult>(self).output); }

Ref run_suite_id(PyObject* self) { return to_py_str(value_of<EvalRun>(self).suite_id); }
Ref run_agent_id(PyObject* self) { return to_py_str(value_of<EvalRun>(self).agent_id); }
Ref run_passed(PyObject* self) { return to_py(value_of<EvalRun>(self).passed); }
Ref run_total(PyObject* self) { return to_py(value_of<EvalRun>(self).total); }
// As with the cases of a suite, the results are copied into new objects on each read; keep the
// list in a variable when going through it repeatedly.
Ref run_results(PyObject* self) { return records_to_py(value_of<EvalRun>(self).results); }
// This is a method, unlike passed and total, so Python has to write run.pass_rate() with
// parentheses.
Ref run_pass_rate(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("EvalRun.pass_rate", {}, args, nargs, kwnames);
  return to_py(value_of<EvalRun>(self).pass_rate());
}

// Shared by load_suite and scaffold_suite.
constexpr Param kSuiteParams[] = {{"host"}, {"suite_id"}};
Ref load_suite_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("load_suite", kSuiteParams, args, nargs, kwnames);
  // The local has the same name as the namespace. This works because a name in front of :: is
  // looked up only among namespaces, types and templates, so host::load_suite still means the
  // function.
  const auto& host = frozen_arg<host::HostPaths>(a, 0);
  return new_instance(host_value(host::load_suite(host, a.get<std::string>(1))));
}
constexpr Param kPathParam[] = {{"path"}};
// Takes the path itself, where load_suite takes the host paths and a suite id. Both give the same
// EvalSuite class.
Ref load_suite_at_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("load_suite_at", kPathParam, args, nargs, kwnames);
  return new_instance(host_value(host::load_suite_at(path_arg(a, 0))));
}
constexpr Param kHostParam[] = {{"host"}};
Ref list_suites_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("list_suites", kHostParam, args, nargs, kwnames);
  return str_list(host_value(host::list_suites(frozen_arg<host::HostPaths>(a, 0))));
}
Ref scaffold_suite_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("scaffold_suite", kSuiteParams, args, nargs, kwnames);
  const auto& host = frozen_arg<host::HostPaths>(a, 0);
  // Gives back the path reported by the host function; the suite is not loaded, which takes a
  // separate load_suite call.
  return path_to_py(host_value(host::scaffold_suite(host, a.get<std::string>(1))));
}

constexpr Param kRunParams[] = {{"suite"}, {"agent_id"}, opt("responder"), opt("runtime")};
// Picks who answers the cases, then runs the suite. A given responder wins over a runtime, a
// runtime alone is used, and with neither a ValueError is raised before any case runs.
Ref run_suite_sync_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("run_suite_sync", kRunParams, args, nargs, kwnames);
  const auto& suite = frozen_arg<host::EvalSuite>(a, 0);
  std::string agent_id = a.get<std::string>(1);
  // This pointer is borrowed from the call's arguments, which stay alive until the function
  // returns.
  PyObject* responder = a.none(2) ? nullptr : a[2];
  std::unique_ptr<SuiteResponder> respond;
  // The runtime argument is converted even when a responder is given, so an unsuitable runtime
  // raises in either case. The converted one is dropped if the responder takes precedence.
  if (!a.none(3)) {
    auto runtime_responder = runtime_suite_responder(a, 3, agent_id);
    if (!responder) respond = std::move(runtime_responder);
  }
  // Must come after the runtime branch, which leaves respond empty when a responder was passed.
  if (responder) respond = python_suite_responder(responder);
  if (!respond) raise(PyExc_ValueError, "run_suite_sync requires either `responder` callable or `runtime` HostRuntime");
  // agent_id may be moved here because the runtime responder was already built from it above.
  // respond is owned by this function and so outlives the run that uses it.
  return new_instance(run_suite(suite, std::move(agent_id), *respond));
}

}  // namespace

// There is no constructor slot here, as reports are results: validate_skills creates them.
ClassSpec ClassTraits<host::SkillValidationReport>::spec() {
  ClassSpec s;
  s.name = "SkillValidationReport";
  s.submodule = "host";
  s.getters = {getter<report_skill_id>("skill_id"), getter<report_path>("path"), getter<report_errors>("errors"),
               getter<report_warnings>("warnings"), getter<report_ok>("ok")};
  return s;
}

ClassSpec ClassTraits<host::CronEntry>::spec() {
  ClassSpec s;
  s.name = "CronEntry";
  s.submodule = "host";
  // Only a description for help and inspection. The defaults that take effect are in
  // cron_entry_new and must be kept the same as these.
  s.text_signature = "(id, expression, call, input=None, enabled=True)";
  s.getters = {getter<cron_id>("id"), getter<cron_expression>("expression"), getter<cron_enabled>("enabled"),
               getter<cron_call>("call"), getter<cron_input>("input")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<cron_entry_new>)}};
  return s;
}

// Instances come from fire_due, so only getters are listed.
ClassSpec ClassTraits<host::CronFireResult>::spec() {
  ClassSpec s;
  s.name = "CronFireResult";
  s.submodule = "host";
  s.getters = {getter<fire_cron_id>("cron_id"), getter<fire_at>("fired_at_ms"), getter<fire_call>("call"),
               getter<fire_input>("input")};
  return s;
}

// The Python name is Scheduler although the C++ type is the handle; Python code never sees the
// handle as such. There are no getters, so the state is reached through the methods.
ClassSpec ClassTraits<SchedulerHandle>::spec() {
  ClassSpec s;
  s.name = "Scheduler";
  s.submodule = "host";
  s.text_signature = "()";
  s.methods = {method<scheduler_register>("register", "($self, entry)"),
               method<scheduler_remove>("remove", "($self, id)"), method<scheduler_list>("list", "($self)"),
               method<scheduler_fire_due>("fire_due", "($self)")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<scheduler_new>)}};
  return s;
}

ClassSpec ClassTraits<host::SkillProposal>::spec() {
  ClassSpec s;
  s.name = "SkillProposal";
  s.submodule = "host";
  // The text has to agree with kProposalParams in names and order, and with proposal_new in
  // defaults, such as priority=5.
  s.text_signature =
      "(agent_id, skill_id, name, body, keywords=None, tool_overlay=None, priority=5, rationale=None, "
      "success_rate=None)";
  s.methods = {method<proposal_to_markdown>("to_markdown", "($self)")};
  // name, body and tool_overlay are accepted by the constructor but are not among the attributes
  // that can be read back.
  s.getters = {getter<proposal_agent_id>("agent_id"), getter<proposal_skill_id>("skill_id"),
               getter<proposal_keywords>("keywords"),  getter<proposal_priority>("priority"),
               getter<proposal_rationale>("rationale"), getter<proposal_success_rate>("success_rate")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<proposal_new>)}};
  return s;
}

// Instances come from write_checkpoint, latest_checkpoint and fork_branch. thread_head,
// parent_branch and path may each read as None.
ClassSpec ClassTraits<host::Checkpoint>::spec() {
  ClassSpec s;
  s.name = "Checkpoint";
  s.submodule = "host";
  s.getters = {getter<cp_branch_id>("branch_id"),         getter<cp_agent_id>("agent_id"),
               getter<cp_ts_ms>("ts_ms"),                 getter<cp_working_memory>("working_memory"),
               getter<cp_thread_head>("thread_head"),     getter<cp_parent_branch>("parent_branch"),
               getter<cp_path>("path")};
  return s;
}

// Instances are made when the cases of a suite are read; there is no constructor slot.
ClassSpec ClassTraits<host::EvalCase>::spec() {
  ClassSpec s;
  s.name = "EvalCase";
  s.submodule = "host";
  s.getters = {getter<case_id>("id"), getter<case_input>("input"), getter<case_expected>("expected")};
  return s;
}

// Instances come from load_suite and load_suite_at, and run_suite_sync takes one as its first
// argument.
ClassSpec ClassTraits<host::EvalSuite>::spec() {
  ClassSpec s;
  s.name = "EvalSuite";
  s.submodule = "host";
  s.getters = {getter<suite_id>("id"), getter<suite_scorer>("scorer"), getter<suite_description>("description"),
               getter<suite_cases>("cases")};
  return s;
}

// The attribute reason may be None, while output is a str in each result.
ClassSpec ClassTraits<EvalCaseResult>::spec() {
  ClassSpec s;
  s.name = "EvalCaseResult";
  s.submodule = "host";
  s.getters = {getter<result_case_id>("case_id"), getter<result_passed>("passed"), getter<result_score>("score"),
               getter<result_reason>("reason"), getter<result_output>("output")};
  return s;
}

// Instances are returned by run_suite_sync. pass_rate is listed among the methods and the other
// names among the getters, which decides whether Python calls them or reads them.
ClassSpec ClassTraits<EvalRun>::spec() {
  ClassSpec s;
  s.name = "EvalRun";
  s.submodule = "host";
  s.methods = {method<run_pass_rate>("pass_rate", "($self)")};
  s.getters = {getter<run_suite_id>("suite_id"), getter<run_agent_id>("agent_id"), getter<run_passed>("passed"),
               getter<run_total>("total"), getter<run_results>("results")};
  return s;
}

void add_skill_validation_report(Module& m) { m.add_class<host::SkillValidationReport>(); }

// The report class that validate_skills returns is added by add_skill_validation_report, so both
// functions have to run for the module to be complete.
void add_skill_scaffolding(Module& m) {
  m.add_function(function<scaffold_skill_fn>("scaffold_skill", "(paths, skill_id, name, priority=5, keywords=None)"));
  m.add_function(function<validate_skills_fn>("validate_skills", "(paths)"));
}

// CronFireResult is added although Python has no constructor for it here, because fire_due returns
// its instances.
void add_crons(Module& m) {
  m.add_class<host::CronEntry>();
  m.add_class<host::CronFireResult>();
  m.add_class<SchedulerHandle>();
  m.add_function(function<parse_expression_fn>("parse_expression", "(expr)"));
  m.add_function(function<scaffold_cron_fn>("scaffold_cron", "(crons_dir, cron_id, expression, call)"));
  m.add_function(function<load_crons_fn>("load_crons", "(crons_dir)"));
}

// The names and defaults in these signature strings repeat the parameter tables and the function
// bodies. A change to one, such as force=False, has to be made in the other too.
void add_skill_curator_and_branches(Module& m) {
  m.add_class<host::SkillProposal>();
  m.add_function(function<promote_proposal_fn>("promote_proposal", "(paths, proposal, history_limit)"));
  m.add_function(function<write_proposal_fn>("write_proposal", "(paths, proposal)"));
  m.add_function(function<reject_proposal_fn>("reject_proposal", "(paths, skill_id)"));
  m.add_function(function<revert_skill_fn>("revert_skill", "(paths, skill_id)"));
  m.add_function(function<list_proposals_fn>("list_proposals", "(paths)"));
  m.add_function(function<list_history_fn>("list_history", "(paths, skill_id)"));
  m.add_class<host::Checkpoint>();
  m.add_function(function<write_checkpoint_fn>(
      "write_checkpoint", "(paths, branch_id, working_memory, thread_head=None, parent_branch=None)"));
  m.add_function(function<latest_checkpoint_fn>("latest_checkpoint", "(paths, branch_id)"));
  m.add_function(function<fork_branch_fn>("fork_branch", "(paths, source, new_branch)"));
  m.add_function(function<current_branch_fn>("current_branch", "(paths)"));
  m.add_function(function<switch_branch_fn>("switch_branch", "(paths, branch_id)"));
  m.add_function(function<delete_branch_fn>("delete_branch", "(paths, branch_id, force=False)"));
  m.add_function(function<list_branches_fn>("list_branches", "(paths)"));
  m.add_function(function<list_checkpoints_fn>("list_checkpoints", "(paths, branch_id)"));
  m.add_function(function<prune_branch_fn>("prune_branch", "(paths, branch_id, keep)"));
  m.add_function(function<diff_branches_fn>("diff_branches", "(paths, a, b)"));
}

// All four classes are needed for one run: a suite holds cases, and the run it leads to holds case
// results.
void add_eval_suites(Module& m) {
  m.add_class<host::EvalCase>();
  m.add_class<host::EvalSuite>();
  m.add_class<EvalCaseResult>();
  m.add_class<EvalRun>();
  m.add_function(function<load_suite_fn>("load_suite", "(host, suite_id)"));
  m.add_function(function<load_suite_at_fn>("load_suite_at", "(path)"));
  m.add_function(function<list_suites_fn>("list_suites", "(host)"));
  m.add_function(function<scaffold_suite_fn>("scaffold_suite", "(host, suite_id)"));
  m.add_function(
      function<run_suite_sync_fn>("run_suite_sync", "(suite, agent_id, responder=None, runtime=None)"));
}

}  // namespace kelvo::py
