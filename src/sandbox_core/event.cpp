/*
 * Flattens a lifecycle event into one JSON object by visiting its variant, with the event's fields
 * beside the "kind" tag instead of nested under it.
 */
#include "sandbox_core/event.hpp"

namespace kelvo::sandbox {

namespace {

struct ToJson {
  json::Value& out;
  void operator()(const events::Created& e) const {
    out["kind"] = "created";
    out["id"] = e.id;
    out["profile"] = profile_text(e.profile);
    out["boot_ms"] = e.boot_ms;
  }
  void operator()(const events::ExecStarted& e) const {
    out["kind"] = "exec_started";
    out["id"] = e.id;
    out["language"] = language_text(e.language);
  }
  void operator()(const events::ExecEnded& e) const {
    out["kind"] = "exec_ended";
    out["id"] = e.id;
    out["exec_id"] = e.exec_id;
    // A null keeps a run that has no exit code distinct from one that exited with 0.
    out["exit_code"] = e.exit_code ? json::Value(*e.exit_code) : json::Value(nullptr);
    out["elapsed_ms"] = e.elapsed_ms;
  }
  void operator()(const events::ExecError& e) const {
    out["kind"] = "exec_error";
    out["id"] = e.id;
    out["error"] = e.error;
  }
  void operator()(const events::Forked& e) const {
    out["kind"] = "forked";
    out["parent"] = e.parent;
    out["child"] = e.child;
    out["snapshot"] = e.snapshot;
  }
  void operator()(const events::Destroyed& e) const {
    out["kind"] = "destroyed";
    out["id"] = e.id;
  }
};

}  // namespace

json::Value SandboxEvent::to_json() const {
  json::Value out = json::Value::object();
  // The visitor writes into out through its reference member. std::visit needs an overload for
  // each alternative, so a new event type fails to compile until ToJson handles it.
  std::visit(ToJson{out}, kind);
  return out;
}

}  // namespace kelvo::sandbox
