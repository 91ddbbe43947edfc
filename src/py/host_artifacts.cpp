// The artifact cache (rows 68–74 of the `host` submodule): CachedArtifact, SlugRef and the
// five cache functions.
#include <optional>
#include <string>

#include "host/artifact_cache.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/frame/module.hpp"
#include "py/host_classes.hpp"
#include "py/host_frame.hpp"

namespace kelvo::py {

// Both specialisations are declared ahead of the helpers below because a specialisation has to be
// declared before the first use that would instantiate the template. The definitions can then wait
// until the getters they list exist.
template <>
struct ClassTraits<host::CachedArtifact> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<host::SlugRef> {
  static ClassSpec spec();
};

namespace {

using Args_ = PyObject* const*;

// Returns a reference into the Python object, valid only while `self` is alive; the getters
// convert from it at once and keep nothing.
const host::CachedArtifact& artifact(PyObject* self) { return value_of<host::CachedArtifact>(self); }
Ref artifact_kind(PyObject* self) { return to_py_str(artifact(self).kind); }
Ref artifact_id(PyObject* self) { return to_py_str(artifact(self).id); }
Ref artifact_version(PyObject* self) { return to_py_str(artifact(self).version); }
Ref artifact_cached_at(PyObject* self) { return to_py(artifact(self).cached_at_ms); }
// The path is optional, and an artifact without one reads as None.
Ref artifact_path(PyObject* self) {
  const auto& p = artifact(self).path;
  return p ? path_to_py(*p) : Ref::borrow(Py_None);
}
// Obtained by calling slug() on the artifact at each read, unlike the neighbouring getters, which
// read fields.
Ref artifact_slug(PyObject* self) { return to_py_str(artifact(self).slug()); }
// Converted from JSON on each read, so changing the returned object leaves the cached payload as
// it was.
Ref artifact_payload(PyObject* self) { return json_to_py(artifact(self).payload); }

const host::SlugRef& slug(PyObject* self) { return value_of<host::SlugRef>(self); }
Ref slug_kind(PyObject* self) { return to_py_str(slug(self).kind); }
Ref slug_id(PyObject* self) { return to_py_str(slug(self).id); }
Ref slug_version(PyObject* self) { return to_py(slug(self).version); }

constexpr Param kSlugParam[] = {{"slug"}};
// A slug that does not parse becomes a ValueError. The helper that raises it must not return,
// since the next line dereferences the result.
Ref parse_slug_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("parse_slug", kSlugParam, args, nargs, kwnames);
  auto r = host::parse_slug(a.get<std::string>(0));
  if (!r) host_error_to_value_error(r.error());
  return new_instance(std::move(*r));
}

// host, kind, id, version: the arguments every cache function starts with.
struct Coordinates {
  host::HostPaths host;
  std::string kind, id, version;
};
// Reads positions 0 to 3, so each parameter table used with it must begin with host, kind, id,
// version in that order. The values are copies, independent of the Python arguments.
Coordinates coordinates(const Args& a) {
  host::HostPaths host = a.instance<host::HostPaths>(0);
  std::string kind = a.get<std::string>(1);
  std::string id = a.get<std::string>(2);
  std::string version = a.get<std::string>(3);
  return Coordinates{std::move(host), std::move(kind), std::move(id), std::move(version)};
}

constexpr Param kCacheParams[] = {{"host"}, {"kind"}, {"id"}, {"version"}, {"payload"}};
// Position 4 is the payload, the first one that coordinates() leaves unread. It is converted
// before the cache is called, so a payload that has no JSON form fails with nothing written.
Ref cache_artifact_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("cache_artifact", kCacheParams, args, nargs, kwnames);
  Coordinates c = coordinates(a);
  json::Value payload = py_to_json(a[4]);
  return new_instance(host_value(host::cache_artifact(c.host, c.kind, c.id, c.version, std::move(payload))));
}

constexpr Param kCoordinateParams[] = {{"host"}, {"kind"}, {"id"}, {"version"}};
// Shares its parameter table with delete_artifact. host_value opens the host call's result, and
// the record found is wrapped in a new CachedArtifact object.
Ref resolve_artifact_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("resolve_artifact", kCoordinateParams, args, nargs, kwnames);
  Coordinates c = coordinates(a);
  return new_instance(host_value(host::resolve_artifact(c.host, c.kind, c.id, c.version)));
}
// Hands back the plain value of the host call, converted by to_py, rather than a CachedArtifact.
Ref delete_artifact_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("delete_artifact", kCoordinateParams, args, nargs, kwnames);
  Coordinates c = coordinates(a);
  return to_py(host_value(host::delete_artifact(c.host, c.kind, c.id, c.version)));
}

constexpr Param kListParams[] = {{"host"}, opt("kind")};
// Does not use coordinates(), as only the host is required. A kind that is not given is passed on
// as an empty optional, not as an empty string, so the host function can tell the two apart.
Ref list_artifacts_fn(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("list_artifacts", kListParams, args, nargs, kwnames);
  host::HostPaths host = a.instance<host::HostPaths>(0);
  std::optional<std::string> kind = a.get_opt<std::string>(1);
  return records_to_py(host_value(host::list_artifacts(host, kind)));
}

}  // namespace

// Has no constructor slot: instances come from cache_artifact, resolve_artifact and
// list_artifacts. `frozen` keeps ClassSpec's default here, while the harness classes set it to
// false.
ClassSpec ClassTraits<host::CachedArtifact>::spec() {
  ClassSpec s;
  s.name = "CachedArtifact";
  s.submodule = "host";
  s.getters = {getter<artifact_kind>("kind"),         getter<artifact_id>("id"),
               getter<artifact_version>("version"),   getter<artifact_payload>("payload"),
               getter<artifact_cached_at>("cached_at_ms"), getter<artifact_path>("path"),
               getter<artifact_slug>("slug")};
  return s;
}

// Instances come from parse_slug; there is no constructor slot.
ClassSpec ClassTraits<host::SlugRef>::spec() {
  ClassSpec s;
  s.name = "SlugRef";
  s.submodule = "host";
  s.getters = {getter<slug_kind>("kind"), getter<slug_id>("id"), getter<slug_version>("version")};
  return s;
}

// Two classes and five functions make up the seven rows 68 to 74, in this order. build_host relies
// on each such function adding one unbroken run, so a new member here shifts the rows that follow.
void add_artifact_cache(Module& m) {
  m.add_class<host::CachedArtifact>();
  m.add_class<host::SlugRef>();
  m.add_function(function<parse_slug_fn>("parse_slug", "(slug)"));
  m.add_function(function<cache_artifact_fn>("cache_artifact", "(host, kind, id, version, payload)"));
  m.add_function(function<resolve_artifact_fn>("resolve_artifact", "(host, kind, id, version)"));
  m.add_function(function<delete_artifact_fn>("delete_artifact", "(host, kind, id, version)"));
  m.add_function(function<list_artifacts_fn>("list_artifacts", "(host, kind=None)"));
}

}  // namespace kelvo::py
