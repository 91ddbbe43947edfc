/*
 * Turns a Python retriever's answer into native documents. The call goes through invoke_factory,
 * which is given one function to build the arguments and another to read the answer. The reader
 * iterates the answer and converts item by item, and the first item that fails ends the whole
 * read. Helpers differ in whether they leave a Python error pending, and their callers rely on
 * that.
 */
#include "py/guest/retriever_adapter.hpp"

#include "py/frame/convert.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/guest/factory_call.hpp"
#include "py/retriever_classes.hpp"

namespace kelvo::py::guest {
namespace {

// The subscript `key` of `item`, or null with no error pending.
Ref subscript(PyObject* item, const char* key) {
  Ref k = to_py_str(key);
  // A missing key and an object without subscripts both end as null here, so the caller can go on
  // to attributes.
  PyObject* v = PyObject_GetItem(item, k.get());
  if (v == nullptr) PyErr_Clear();
  return Ref::steal(v);
}

// The attribute `key` of `item`, or null with the lookup's error pending.
Ref attribute(PyObject* item, const char* key) { return Ref::steal(PyObject_GetAttrString(item, key)); }

// The first present, non-None value of the subscript and attribute `key`; null when neither.
Ref optional_field(PyObject* item, const char* key) {
  // None counts as absent at both steps: a None subscript still lets the attribute supply the
  // value.
  Ref v = subscript(item, key);
  if (v && v.get() != Py_None) return v;
  v = attribute(item, key);
  if (!v) PyErr_Clear();
  if (v && v.get() != Py_None) return v;
  return {};
}

Document document_of(PyObject* item) {
  if (is_instance<RetrievedDocument>(item)) return Borrowed<RetrievedDocument>(item)->doc;
  Document doc;
  Ref id = subscript(item, "id");
  // check needs the lookup's error still pending, so a missing id surfaces as the attribute's own
  // exception.
  if (!id) id = check(attribute(item, "id").release());
  doc.id = from_py<std::string>(id.get());

  Ref text = subscript(item, "text");
  if (!text) text = subscript(item, "page_content");
  if (!text) {
    text = attribute(item, "text");
    if (!text) {
      // Drops the error of the "text" lookup before the next one runs; only the last lookup's
      // error is reported.
      PyErr_Clear();
      text = check(attribute(item, "page_content").release());
    }
  }
  doc.text = from_py<std::string>(text.get());

  if (Ref metadata = optional_field(item, "metadata")) doc.metadata = py_to_json(metadata.get());
  if (Ref score = optional_field(item, "score")) {
    const double v = PyFloat_AsDouble(score.get());
    // -1.0 is also a valid score, so only a pending error marks a failed conversion.
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();  // not a number: no score
    } else {
      doc.score = static_cast<float>(v);
    }
  }
  return doc;
}

retriever::Documents documents_of(PyObject* answer) {
  Ref it = check(PyObject_GetIter(answer));
  retriever::Documents out;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) out.push_back(document_of(item.get()));
  // PyIter_Next gives null both at the end and when the iterator raises; the pending error tells
  // them apart.
  if (PyErr_Occurred()) throw PyErrorSet{};
  return out;
}

}  // namespace

GuestRetriever::GuestRetriever(GuestTarget target)
    : target_(std::move(target)) {}

Task<Result<retriever::Documents>> GuestRetriever::retrieve(std::string query, callable::CallContext) {
  // The lambda borrows query, which lives in this coroutine's frame until the awaited call has
  // finished.
  auto call = invoke_factory<retriever::Documents>(target_, "retrieve", "py retriever",
                                                   [&query] { return std::vector<Ref>{to_py_str(query)}; }, &documents_of);
  co_return co_await std::move(call);
}

}  // namespace kelvo::py::guest
