// The event log (rows 48–49 of the `host` submodule): EventRecord and EventLog.
#include <string>

#include "core/time.hpp"
#include "host/event_log.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/gil.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/frame/module.hpp"
#include "py/host_frame.hpp"

namespace kelvo::py {

// Declared ahead of the helpers because an explicit specialization has to appear before any use
// that would instantiate the primary template. The spec() bodies stand at the end, where the
// functions they bind are known.
template <>
struct ClassTraits<host::EventRecord> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<host::EventLog> {
  static ClassSpec spec();
};

namespace {

using Args_ = PyObject* const*;

// Refers to the record inside the Python object, so the reference is good only while self is
// alive.
const host::EventRecord& record(PyObject* self) { return value_of<host::EventRecord>(self); }
Ref record_ts(PyObject* self) { return to_py(record(self).ts_ms); }
Ref record_kind(PyObject* self) { return to_py_str(record(self).kind); }
Ref record_agent(PyObject* self) { return to_py(record(self).agent_id); }
Ref record_payload(PyObject* self) { return json_to_py(record(self).payload); }

constexpr Param kPathParam[] = {{"path"}};
PyObject* log_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("EventLog", kPathParam, args, kwargs);
  return new_instance_of(type, host::EventLog(path_arg(a, 0)));
}

Ref log_path(PyObject* self) { return path_to_py(value_of<host::EventLog>(self).path()); }

constexpr Param kEmitParams[] = {{"kind"}, {"payload"}, opt("agent_id")};
// Everything that touches Python objects is done first, with the GIL held: the arguments become
// plain C++ values in rec. The time is also taken before the append starts, so waiting for the
// lock or the disk does not shift ts_ms.
Ref log_emit(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("EventLog.emit", kEmitParams, args, nargs, kwnames);
  host::EventRecord rec;
  rec.kind = a.get<std::string>(0);
  rec.agent_id = a.get_opt<std::string>(2);
  rec.payload = py_to_json(a[1]);
  rec.ts_ms = time::now_ms();
  const host::EventLog log = value_of<host::EventLog>(self);  // shares the object's mutex
  // The append may wait for the file's lock (another appender) and for the disk: other
  // Python threads run meanwhile, and emits through this object still land in lock order.
  host::Result<void> written = [&] {
    // The guard ends with the lambda, so the GIL is held again when host_value raises a Python
    // exception for a failed write. Nothing inside this scope may touch a Python object.
    WithoutGil nogil;
    return log.emit(rec);
  }();
  host_value(std::move(written));
  return Ref::borrow(Py_None);
}

Ref log_read_all(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("EventLog.read_all", {}, args, nargs, kwnames);
  return records_to_py(host_value(value_of<host::EventLog>(self).read_all()));
}

}  // namespace

ClassSpec ClassTraits<host::EventRecord>::spec() {
  ClassSpec s;
  s.name = "EventRecord";
  s.submodule = "host";
  // Getters only, with no Py_tp_new slot: records are filled in C++, and Python reads their
  // fields.
  s.getters = {getter<record_ts>("ts_ms"), getter<record_kind>("kind"), getter<record_agent>("agent_id"),
               getter<record_payload>("payload")};
  return s;
}

ClassSpec ClassTraits<host::EventLog>::spec() {
  ClassSpec s;
  s.name = "EventLog";
  s.submodule = "host";
  s.text_signature = "(path)";
  s.methods = {method<log_emit>("emit", "($self, kind, payload, agent_id=None)"),
               method<log_read_all>("read_all", "($self)")};
  s.getters = {getter<log_path>("path")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<log_new>)}};
  return s;
}

void add_event_log(Module& m) {
  m.add_class<host::EventRecord>();
  m.add_class<host::EventLog>();
}

}  // namespace kelvo::py
