#pragma once
// Matching of call arguments to a method's parameters, with the interpreter's texts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "py/frame/class.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"
#include "py/frame/python.hpp"

namespace kelvo::py {

struct Param {
  const char* name;
  bool required = true;
  bool keyword_only = false;
};

inline constexpr Param opt(const char* name) { return Param{name, false, false}; }
inline constexpr Param kwonly(const char* name, bool required = false) { return Param{name, required, true}; }

// The bound arguments of one call. Objects are borrowed from the caller's frame.
class Args {
 public:
  static constexpr std::size_t kMax = 24;

  // Vectorcall / METH_FASTCALL | METH_KEYWORDS form.
  Args(const char* func, std::span<const Param> params, PyObject* const* args, Py_ssize_t nargs,
       PyObject* kwnames);
  // tp_new / tp_init form.
  Args(const char* func, std::span<const Param> params, PyObject* args, PyObject* kwargs);

  // The object bound to parameter i, or nullptr when not given.
  PyObject* operator[](std::size_t i) const { return slots_[i]; }
  bool given(std::size_t i) const { return slots_[i] != nullptr; }
  // True when not given or None.
  bool none(std::size_t i) const { return slots_[i] == nullptr || slots_[i] == Py_None; }

  // Converts parameter i; a TypeError of the conversion gets the "argument '{}': " prefix.
  template <class T>
  T get(std::size_t i) const {
    try {
      return from_py<T>(slots_[i]);
    } catch (const PyErrorSet&) {
      prefix_type_error(i);
    }
  }
  template <class T>
  T get_or(std::size_t i, T fallback) const {
    if (none(i)) return fallback;
    return get<T>(i);
  }
  template <class T>
  std::optional<T> get_opt(std::size_t i) const {
    if (none(i)) return std::nullopt;
    return get<T>(i);
  }

  // A copy of the native value of a class-instance argument (or of a subclass instance);
  // a wrong object gets the "argument '{}': " prefix on its TypeError.
  template <class T>
  T instance(std::size_t i) const {
    try {
      return *Borrowed<T>(slots_[i]);
    } catch (const PyErrorSet&) {
      prefix_type_error(i);
    }
  }

  // Copies of the native values of a sequence (not a str) of class instances; a wrong
  // container or element gets the "argument '{}': " prefix on its TypeError.
  template <class T>
  std::vector<T> instances(std::size_t i) const {
    std::vector<T> out;
    try {
      SequenceItems items(slots_[i]);
      out.reserve(static_cast<std::size_t>(items.size()));
      for (PyObject* item : items) out.push_back(*Borrowed<T>(item));
    } catch (const PyErrorSet&) {
      prefix_type_error(i);
    }
    return out;
  }

  // Parameter i must be a dict (or a subclass): TypeError "argument '{}': '{}' object
  // cannot be converted to 'PyDict'" otherwise.
  void require_dict(std::size_t i) const;

  // Parameter i, a count of `count` items of `item_bytes` bytes each that will be allocated,
  // must fit the memory there is: require_room() below, naming "argument '{}'".
  void require_room(std::size_t i, std::uint64_t count, std::size_t item_bytes) const;

  const char* name(std::size_t i) const { return params_[i].name; }
  // Re-raises the pending TypeError with the argument prefix; other errors pass unchanged.
  [[noreturn]] void prefix_type_error(std::size_t i) const;

 private:
  void bind_keyword(PyObject* key, PyObject* value);
  void finish();

  const char* func_;
  std::span<const Param> params_;
  std::array<PyObject*, kMax> slots_{};
  Ref held_;  // what keeps keyword values of the tp_new form alive
};

// Re-raises the pending TypeError as "argument '{name}': {message}" keeping the original as
// the cause; any other pending exception is left as it is. Always throws PyErrorSet.
[[noreturn]] void prefix_argument_error(const char* name);

// Raises the interpreter's MemoryError "{subject}: cannot allocate {count} items" unless room
// for `count` items of `item_bytes` bytes each can be allocated now, before a count taken from
// the caller sizes a buffer. The room is asked for and given back at once: a system that
// overcommits hands out room it has not backed yet without using memory, and refuses what it
// could never back.
void require_room(std::string_view subject, std::uint64_t count, std::size_t item_bytes);

}  // namespace kelvo::py
