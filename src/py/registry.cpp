// The `registry` submodule: the artifact registry with its regression gate.
#include <fmt/format.h>

#include "core/format.hpp"
#include "core/hash.hpp"
#include "core/time.hpp"
#include "py/builders.hpp"
#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/exceptions.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/frame/version.hpp"
#include "registry/registry.hpp"

namespace kelvo::py {

namespace reg = kelvo::registry;

// The getters below read through this pointer, so the handle carries no copy of the fields.
// record_of dereferences it without a null check, so build a handle only around a non-null record.
struct ArtifactRecordHandle {
  reg::RecordPtr record;
};
// Shared rather than owned outright: publish_later holds a second reference, which keeps the store
// alive if the Python Registry object goes away before the awaitable has run.
struct RegistryHandle {
  std::shared_ptr<reg::Registry> store;
};

// These specialisations are declared ahead of the functions below because those already create
// instances of the classes, while the spec() bodies come at the end. A specialisation has to be
// declared before its first use.
template <>
struct ClassTraits<reg::ArtifactKind> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<ArtifactRecordHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<reg::EvalSummary> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<RegistryHandle> {
  static ClassSpec spec();
};

namespace {

using CallArgs = PyObject* const*;

Ref none() { return Ref::borrow(Py_None); }

// An unknown name becomes a ValueError. raise has to leave the function by throwing, because the
// next line dereferences the optional without another check.
reg::ArtifactKind kind_from(std::string_view name) {
  auto kind = reg::parse_artifact_kind(name);
  if (!kind) raise(PyExc_ValueError, reg::unknown_kind_message(name));
  return *kind;
}

// The record getters report an absent rate as None, whereas record_dict leaves the key out
// altogether.
Ref optional_rate(const std::optional<float>& rate) {
  if (!rate) return none();
  return to_py(*rate);
}

// PyDict_SetItemString takes its own reference to the value, so the caller's Ref still releases
// its own as usual. A failed insert is turned into an exception by check_status.
void set_item(PyObject* dict, const char* key, const Ref& value) {
  check_status(PyDict_SetItemString(dict, key, value.get()));
}

// "id", "version", "payload" (left out when it does not convert), "published_at_ms", and
// the pass rates when present.
Ref record_dict(const reg::ArtifactRecord& r, bool with_kind) {
  // with_kind also selects how strict the conversion is. to_dict passes true and gets the kind
  // plus a payload that must convert. get, latest and list pass false, so their dicts carry no
  // "kind" key and may lack "payload".
  Ref d = check(PyDict_New());
  if (with_kind) set_item(d.get(), "kind", to_py_str(reg::artifact_kind_name(r.kind)));
  set_item(d.get(), "id", to_py_str(r.id));
  set_item(d.get(), "version", to_py_str(r.version.to_string()));
  if (with_kind) {
    // No catch here: a payload that cannot be converted makes to_dict raise.
    set_item(d.get(), "payload", json_to_py(r.payload));
  } else {
    // A failed conversion only drops the key, so one unconvertible payload does not make a whole
    // list call fail.
    try {
      set_item(d.get(), "payload", json_to_py(r.payload));
    } catch (const PyErrorSet&) {
      // The Python error indicator has to be cleared as well as the C++ exception caught. CPython
      // raises SystemError when a function returns a value while an error is still set.
      PyErr_Clear();
    }
  }
  set_item(d.get(), "published_at_ms", to_py(r.published_at_ms));
  if (r.baseline_pass_rate) set_item(d.get(), "baseline_pass_rate", to_py(*r.baseline_pass_rate));
  if (r.current_pass_rate) set_item(d.get(), "current_pass_rate", to_py(*r.current_pass_rate));
  return d;
}

// A null pointer is how the store reports that nothing was found. It reaches Python as None, not
// as an exception.
Ref record_dict_or_none(const reg::RecordPtr& r) { return r ? record_dict(*r, false) : none(); }

// ---------------------------------------------------------------------------------------
// ArtifactKind

constexpr Param kNameParam[] = {{"name"}};
PyObject* kind_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("ArtifactKind", kNameParam, args, kwargs);
  std::string name = a.get<std::string>(0);
  return new_instance_of(type, kind_from(name));
}

// One function is instantiated per enumerator, since the kind is a template argument and not a
// runtime value. The empty parameter list means the factories declare no arguments.
template <reg::ArtifactKind K>
Ref kind_static(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a(reg::artifact_kind_name(K).data(), {}, args, nargs, kwnames);
  return new_instance(K);
}

Ref kind_name(PyObject* self) { return to_py_str(reg::artifact_kind_name(unchecked_value<reg::ArtifactKind>(self))); }
Ref kind_repr(PyObject* self) {
  return to_py_str(
      fmt::format("ArtifactKind({})", text::debug_quote(reg::artifact_kind_name(unchecked_value<reg::ArtifactKind>(self)))));
}
// Hashing the name means two equal kinds hash alike, which Python's dict and set rely on. The
// value passes through python_hash_adjust last; CPython reserves -1 from a tp_hash slot to signal
// an error.
Py_hash_t kind_hash(PyObject* self) {
  return static_cast<Py_hash_t>(
      hash::python_hash_adjust(hash::str_hash(reg::artifact_kind_name(unchecked_value<reg::ArtifactKind>(self)))));
}

// ---------------------------------------------------------------------------------------
// ArtifactRecord

const reg::ArtifactRecord& record_of(PyObject* self) { return *Borrowed<ArtifactRecordHandle>(self)->record; }
// Builds an ArtifactKind on each access, so Python code should compare kinds with == and not with
// `is`.
Ref record_kind(PyObject* self) { return new_instance(record_of(self).kind); }
Ref record_id(PyObject* self) { return to_py_str(record_of(self).id); }
Ref record_version(PyObject* self) { return to_py_str(record_of(self).version.to_string()); }
Ref record_published(PyObject* self) { return to_py(record_of(self).published_at_ms); }
Ref record_baseline(PyObject* self) { return optional_rate(record_of(self).baseline_pass_rate); }
Ref record_current(PyObject* self) { return optional_rate(record_of(self).current_pass_rate); }
// The Python value is rebuilt from the stored JSON on each call, so changing a returned dict does
// not change the record. A conversion error reaches the caller.
Ref record_payload(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ArtifactRecord.payload", {}, args, nargs, kwnames);
  return json_to_py(record_of(self).payload);
}
Ref record_to_dict(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ArtifactRecord.to_dict", {}, args, nargs, kwnames);
  return record_dict(record_of(self), true);
}
Ref record_repr(PyObject* self) {
  const reg::ArtifactRecord& r = record_of(self);
  return to_py_str(fmt::format("ArtifactRecord(kind={}, id={}, version={})",
                               text::debug_quote(reg::artifact_kind_name(r.kind)), text::debug_quote(r.id),
                               text::debug_quote(r.version.to_string())));
}

// ---------------------------------------------------------------------------------------
// EvalSummary

constexpr Param kPassRateParam[] = {{"pass_rate"}};
// The rate is narrowed to a C++ float, so 0.9 is held as roughly 0.89999998. Compare rates read
// back from here with a margin.
PyObject* summary_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("EvalSummary", kPassRateParam, args, kwargs);
  return new_instance_of(type, reg::EvalSummary{a.get<float>(0)});
}
Ref summary_pass_rate(PyObject* self) { return to_py(Borrowed<reg::EvalSummary>(self)->pass_rate); }
Ref summary_repr(PyObject* self) {
  return to_py_str(fmt::format("EvalSummary(pass_rate={})", text::fixed_f32(Borrowed<reg::EvalSummary>(self)->pass_rate, 3)));
}

// ---------------------------------------------------------------------------------------
// Registry

PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Each Registry() call makes its own store, so two instances share no records.
  Args a("Registry", {}, args, kwargs);
  return new_instance_of(type, RegistryHandle{std::make_shared<reg::Registry>()});
}

// Returns a copy of the shared pointer. The borrow of the Python object ends inside this function,
// and the store stays alive for the call that follows.
std::shared_ptr<reg::Registry> store_of(PyObject* self) { return Borrowed<RegistryHandle>(self)->store; }

// kind, id and version checked for type in that order, then parsed; the payload converted.
reg::ArtifactRecord record_from(const Args& a) {
  // All three strings are type-checked before any is parsed. With kind "nope" and version 3, the
  // caller hears about the version's type first, not about the unknown kind.
  std::string kind = a.get<std::string>(0);
  std::string id = a.get<std::string>(1);
  (void)a.get<std::string>(2);
  reg::ArtifactRecord r;
  r.kind = kind_from(kind);
  r.id = std::move(id);
  // Parsed from the Python argument itself; the string fetched above served only as the type
  // check.
  r.version = parse_version(a[2]);
  // Converted last, so a bad kind or version is reported before a bad payload.
  r.payload = py_to_json(a[3]);
  return r;
}

std::int64_t now() { return static_cast<std::int64_t>(time::now_ms()); }

constexpr Param kPublishParams[] = {{"kind"}, {"id"}, {"version"}, {"payload"}};
Ref registry_publish(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Registry.publish", kPublishParams, args, nargs, kwnames);
  reg::ArtifactRecord r = record_from(a);
  // Stamped after all conversions have succeeded. If one of them raises, the store has not been
  // touched.
  r.published_at_ms = now();
  store_of(self)->publish(std::move(r));
  return none();
}

// Both parameters are taken by value, so they live in the coroutine frame. A reference would
// dangle once registry_publish_async returned, as its locals are gone by then.
Task<CompletionPtr> publish_later(std::shared_ptr<reg::Registry> store, reg::ArtifactRecord record) {
  // The timestamp is set here, next to the store call, so it tells when the record was stored and
  // not when publish_async was called.
  record.published_at_ms = now();
  store->publish(std::move(record));
  // Drops this coroutine's share of the store as soon as the work is done, so a frame waiting to
  // be cleaned up does not prolong the registry's life.
  store.reset();
  // The result is a callback that produces None, not a ready Python reference, so the coroutine
  // body itself creates no Python object.
  co_return completion([] { return none(); });
}

Ref registry_publish_async(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Registry.publish_async", kPublishParams, args, nargs, kwnames);
  // Arguments are converted before the awaitable exists. A bad kind, version or payload therefore
  // raises from the publish_async call itself, not from the await.
  reg::ArtifactRecord r = record_from(a);
  return spawn_awaitable(publish_later(store_of(self), std::move(r)));
}

constexpr Param kGatedParams[] = {{"kind"},    {"id"}, {"version"}, {"payload"}, {"current_pass_rate"},
                                  opt("baseline_pass_rate"), opt("tolerance")};
// Checks run in a fixed order: the three string types, then the rates and tolerance, then parsing
// of kind and version, then the payload. With an unknown kind and a non-numeric current_pass_rate,
// the caller sees the error about the rate.
Ref registry_publish_gated(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Registry.publish_gated", kGatedParams, args, nargs, kwnames);
  (void)a.get<std::string>(0);
  (void)a.get<std::string>(1);
  (void)a.get<std::string>(2);
  const float current = a.get<float>(4);
  // Stays empty when no baseline is passed. That is different from a baseline of 0.0, which is a
  // real rate to compare with.
  std::optional<reg::EvalSummary> baseline;
  if (!a.none(5)) baseline = reg::EvalSummary{a.get<float>(5)};
  // With a baseline of 0.90 and the default tolerance, a current rate of 0.86 gives 0.91 and is
  // published, while 0.80 gives 0.85 and is refused. The default is repeated in the signature text
  // in spec(), so change both together.
  const float tolerance = a.given(6) ? a.get<float>(6) : 0.05f;
  reg::ArtifactRecord r = record_from(a);
  r.published_at_ms = now();
  auto stored = store_of(self)->publish_gated(std::move(r), reg::EvalSummary{current}, baseline, tolerance);
  // The gate reports a refusal as a returned error, not as a C++ exception. Without this check a
  // regressed artifact would look published to the Python caller.
  if (!stored) raise_error(Exc::RegistryError, stored.error());
  return none();
}

constexpr Param kGetParams[] = {{"kind"}, {"id"}, {"version"}};
Ref registry_get(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Registry.get", kGetParams, args, nargs, kwnames);
  std::string kind = a.get<std::string>(0);
  std::string id = a.get<std::string>(1);
  (void)a.get<std::string>(2);
  // Parsing starts only after all three arguments have passed their type checks, the same order as
  // in record_from.
  reg::ArtifactKind k = kind_from(kind);
  semver::Version version = parse_version(a[2]);
  return record_dict_or_none(store_of(self)->get(k, id, version));
}

constexpr Param kLatestParams[] = {{"kind"}, {"id"}};
// The choice of the newest version is left to Registry::latest; this wrapper only translates the
// arguments and turns a null result into None.
Ref registry_latest(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Registry.latest", kLatestParams, args, nargs, kwnames);
  std::string kind = a.get<std::string>(0);
  std::string id = a.get<std::string>(1);
  return record_dict_or_none(store_of(self)->latest(kind_from(kind), id));
}

constexpr Param kListParams[] = {{"kind"}};
Ref registry_list(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Registry.list", kListParams, args, nargs, kwnames);
  std::string kind = a.get<std::string>(0);
  std::vector<reg::RecordPtr> records = store_of(self)->list(kind_from(kind));
  // PyList_Append takes its own reference, so the temporary dict is released after each step. If
  // building an entry throws, the Ref frees the partly filled list. The pointers are dereferenced
  // unchecked, so the store must not return null entries.
  Ref list = check(PyList_New(0));
  for (const auto& r : records) check_status(PyList_Append(list.get(), record_dict(*r, false).get()));
  return list;
}

}  // namespace

ClassSpec ClassTraits<reg::ArtifactKind>::spec() {
  ClassSpec s;
  s.name = "ArtifactKind";
  s.submodule = "registry";
  s.text_signature = "(name)";
  s.frozen = true;
  using K = reg::ArtifactKind;
  // A new enumerator needs its own line here to get a factory. Construction by name goes through
  // parse_artifact_kind instead, so the two routes have to be kept in step.
  s.methods = {static_method<kind_static<K::ToolSet>>("tool_set", "()"),
               static_method<kind_static<K::Skill>>("skill", "()"),
               static_method<kind_static<K::Persona>>("persona", "()"),
               static_method<kind_static<K::Agent>>("agent", "()"),
               static_method<kind_static<K::Workflow>>("workflow", "()"),
               static_method<kind_static<K::Harness>>("harness", "()"),
               static_method<kind_static<K::HarnessSet>>("harness_set", "()"),
               static_method<kind_static<K::Channel>>("channel", "()"),
               static_method<kind_static<K::Avatar>>("avatar", "()")};
  s.getters = {getter<kind_name>("name")};
  // Comparison and hash belong together: CPython makes a type unhashable when it sets
  // tp_richcompare without tp_hash, and kinds could then no longer serve as dict keys.
  s.slots = {{Py_tp_new, slot(&new_trampoline<kind_new>)},
             {Py_tp_repr, slot(&unary_trampoline<kind_repr>)},
             {Py_tp_richcompare, slot(&richcompare_trampoline<value_richcompare<reg::ArtifactKind>>)},
             {Py_tp_hash, slot(&hash_trampoline<kind_hash>)}};
  return s;
}

ClassSpec ClassTraits<ArtifactRecordHandle>::spec() {
  ClassSpec s;
  s.name = "ArtifactRecord";
  s.submodule = "registry";
  s.frozen = false;
  // payload is a method while the plain fields are getters, so Python callers need the
  // parentheses.
  s.methods = {method<record_payload>("payload", "($self)"), method<record_to_dict>("to_dict", "($self)")};
  s.getters = {getter<record_kind>("kind"),
               getter<record_id>("id"),
               getter<record_version>("version"),
               getter<record_published>("published_at_ms"),
               getter<record_baseline>("baseline_pass_rate"),
               getter<record_current>("current_pass_rate")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<record_repr>)}};
  return s;
}

// The methods of Registry do not take this class as an argument: publish_gated accepts plain
// floats and builds its own summaries from them.
ClassSpec ClassTraits<reg::EvalSummary>::spec() {
  ClassSpec s;
  s.name = "EvalSummary";
  s.submodule = "registry";
  s.text_signature = "(pass_rate)";
  s.frozen = false;
  s.getters = {getter<summary_pass_rate>("pass_rate")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<summary_new>)}, {Py_tp_repr, slot(&unary_trampoline<summary_repr>)}};
  return s;
}

ClassSpec ClassTraits<RegistryHandle>::spec() {
  ClassSpec s;
  s.name = "Registry";
  s.submodule = "registry";
  s.text_signature = "()";
  s.frozen = false;
  // The signature strings are written by hand. Parameter names, order and defaults have to match
  // kPublishParams, kGatedParams and the other tables, which do the actual parsing.
  s.methods = {
      method<registry_publish>("publish", "($self, kind, id, version, payload)",
                               "Store an artifact under (kind, id, version), replacing one stored there."),
      method<registry_publish_async>("publish_async", "($self, kind, id, version, payload)",
                                     "`publish`, with the storing done by the returned awaitable. Async."),
      method<registry_publish_gated>(
          "publish_gated",
          "($self, kind, id, version, payload, current_pass_rate, baseline_pass_rate=None, tolerance=0.05)",
          "Publish unless the pass rate regressed: `RegistryError` when current + tolerance is\n"
          "below the baseline, or when a rate is NaN."),
      method<registry_get>("get", "($self, kind, id, version)"),
      method<registry_latest>("latest", "($self, kind, id)"),
      method<registry_list>("list", "($self, kind)")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<registry_new>)}};
  return s;
}

// A class described by a ClassTraits above becomes reachable from Python only once it is added
// here.
void build_registry(Module& parent) {
  Module m = Module::create("registry");
  m.add_class<reg::ArtifactKind>();
  m.add_class<ArtifactRecordHandle>();
  m.add_class<reg::EvalSummary>();
  m.add_class<RegistryHandle>();
  parent.attach(m);
}

}  // namespace kelvo::py
