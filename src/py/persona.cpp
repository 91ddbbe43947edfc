// The `persona` submodule: personality-typing codes, the persona records, and the handles
// over native persona strategies, emphases and reconcilers.
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/format.hpp"
#include "py/builders.hpp"
#include "py/frame/args.hpp"
#include "py/frame/method.hpp"
#include "py/frame/module.hpp"
#include "py/frame/version.hpp"
#include "py/guest/persona_adapters.hpp"
#include "py/guest/registry.hpp"
#include "py/guest/strategy_adapters.hpp"
#include "py/persona_classes.hpp"

namespace kelvo::py {
namespace {

using Args_ = PyObject* const*;
using persona::PersonaMetadata;
using persona::PersonaValue;
using persona::RenderedPersona;
using persona::StyleSpec;
using persona::TraitFragment;

// A type is stored only as its position here: mbti_new writes the index and mbti_code and
// mbti_repr read it back, so "INFJ" is held as 4. The order is therefore part of the stored value,
// and the table must stay small enough for the index to fit in a std::uint8_t.
constexpr std::array<std::string_view, 16> kMbtiCodes = {"INTJ", "INTP", "ENTJ", "ENTP", "INFJ", "INFP",
                                                         "ENFJ", "ENFP", "ISTJ", "ISFJ", "ESTJ", "ESFJ",
                                                         "ISTP", "ISFP", "ESTP", "ESFP"};
// Positions in this table serve as CognitiveFunctionValue::index, written by cognitive_new and
// read by cognitive_code; "Ti" is 4. The spelling matters too, because cognitive_new compares
// without changing case.
constexpr std::array<std::string_view, 8> kCognitiveCodes = {"Ni", "Ne", "Si", "Se", "Ti", "Te", "Fi", "Fe"};

// "None" or "Some({})" with strings quoted.
std::string optional_form(const std::optional<std::string>& v) {
  // The quotes keep a missing value apart from text that looks like one: an empty optional prints
  // None, while the string None prints Some("None").
  return v ? fmt::format("Some({})", text::debug_quote(*v)) : std::string("None");
}
// fmt prints a std::uint8_t as a number and not as a character, so a value of 3 gives Some(3).
std::string optional_form(const std::optional<std::uint8_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Both outcomes are wrapped in a Ref, so a getter can return the result the same way whether it is
// a new string or the shared None object.
Ref optional_str(const std::optional<std::string>& v) { return v ? to_py_str(*v) : Ref::borrow(Py_None); }

// Builds a Python list with one new instance per element, in the same order. An empty vector gives
// an empty list, not None.
template <class T>
Ref list_of(const std::vector<T>& values) {
  // PyList_New with a size leaves every slot null, so the loop has to fill all of them before the
  // list reaches Python code. If new_instance throws part way, the half-filled list can still be
  // dropped, since list deallocation tolerates null slots.
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // PyList_SET_ITEM takes over the reference it is given, hence release(); with get() the Ref
    // would give up a reference that the list believes it owns.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_instance(values[i]).release());
  }
  return list;
}

// ---------------------------------------------------------------------------------------
// StyleSpec

constexpr Param kStyleParams[] = {opt("tone"), opt("register"), opt("verbosity")};
// Arguments are fetched by their position in kStyleParams, so the numbers 0, 1 and 2 below must
// change together with that array. The type received from Python is passed on to new_instance_of,
// so the instance is made for the class that was actually called.
PyObject* style_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("StyleSpec", kStyleParams, args, kwargs);
  StyleSpec s;
  s.tone = a.get_opt<std::string>(0);
  // The field has a trailing underscore because register is a reserved word in C++; Python callers
  // still use the plain name, as given in kStyleParams and in the getter.
  s.register_ = a.get_opt<std::string>(1);
  s.verbosity = a.get_opt<std::uint8_t>(2);
  return new_instance_of(type, std::move(s));
}
// The temporary Borrowed lives until the end of the full expression, so the reference into the
// object stays valid while optional_str reads it.
Ref style_tone(PyObject* self) { return optional_str(Borrowed<StyleSpec>(self)->tone); }
Ref style_register(PyObject* self) { return optional_str(Borrowed<StyleSpec>(self)->register_); }
Ref style_verbosity(PyObject* self) {
  // The optional is copied into a local, so the Borrowed temporary is already gone when the Python
  // integer is built. The test is on presence and not on value: a verbosity of 0 comes back as 0,
  // not as None.
  auto v = Borrowed<StyleSpec>(self)->verbosity;
  return v ? to_py(*v) : Ref::borrow(Py_None);
}
Ref style_repr(PyObject* self) {
  Borrowed<StyleSpec> s(self);
  // All three fields go through optional_form, so a spec with only a tone of dry reads
  // StyleSpec(tone=Some("dry"), register=None, verbosity=None).
  return to_py_str(fmt::format("StyleSpec(tone={}, register={}, verbosity={})", optional_form(s->tone),
                               optional_form(s->register_), optional_form(s->verbosity)));
}

// ---------------------------------------------------------------------------------------
// PersonaMetadata

constexpr Param kMetadataParams[] = {opt("framework")};
PyObject* metadata_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("PersonaMetadata", kMetadataParams, args, kwargs);
  PersonaMetadata m;
  m.framework = a.get_opt<std::string>(0);
  return new_instance_of(type, std::move(m));
}
Ref metadata_framework(PyObject* self) { return optional_str(Borrowed<PersonaMetadata>(self)->framework); }
Ref metadata_repr(PyObject* self) {
  return to_py_str(fmt::format("PersonaMetadata(framework={})", optional_form(Borrowed<PersonaMetadata>(self)->framework)));
}

// ---------------------------------------------------------------------------------------
// TraitFragment

constexpr Param kTraitParams[] = {{"label"}, {"weight"}, {"description"}};
// All three parameters are required, as their entries in kTraitParams are not wrapped in opt. They
// are read in order, so when several arguments are bad, the label is the first to be converted.
PyObject* trait_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("TraitFragment", kTraitParams, args, kwargs);
  TraitFragment t;
  t.label = a.get<std::string>(0);
  // The weight passes through a 32-bit float, so a Python 0.1 is narrowed to roughly 0.100000001.
  // This is why trait_repr prints it with the dedicated display_f32 helper.
  t.weight = a.get<float>(1);
  t.description = a.get<std::string>(2);
  return new_instance_of(type, std::move(t));
}
Ref trait_label(PyObject* self) { return to_py_str(Borrowed<TraitFragment>(self)->label); }
Ref trait_weight(PyObject* self) { return to_py(Borrowed<TraitFragment>(self)->weight); }
Ref trait_description(PyObject* self) { return to_py_str(Borrowed<TraitFragment>(self)->description); }
Ref trait_repr(PyObject* self) {
  Borrowed<TraitFragment> t(self);
  return to_py_str(fmt::format("TraitFragment(label={}, weight={}, description={})", text::debug_quote(t->label),
                               text::display_f32(t->weight), text::debug_quote(t->description)));
}

// ---------------------------------------------------------------------------------------
// PersonaValue and RenderedPersona

constexpr Param kValueParams[] = {{"identity"}, opt("salient_traits"), opt("style"), opt("metadata")};
// Only the identity is required. Each optional field is assigned just when an argument calls for
// it; otherwise it keeps the value a default-constructed PersonaValue has.
PyObject* value_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("PersonaValue", kValueParams, args, kwargs);
  PersonaValue v;
  v.identity = a.get<std::string>(0);
  // This asks whether the argument was given, while the next two lines ask whether it is None. An
  // explicit None for salient_traits therefore goes on to the conversion instead of counting as
  // left out, which matches the "salient_traits=..." in the class signature.
  if (a.given(1)) v.salient_traits = a.instances<TraitFragment>(1);
  // For style and metadata, leaving the argument out and passing None have the same effect: the
  // field is not touched.
  if (!a.none(2)) v.style = a.instance<StyleSpec>(2);
  if (!a.none(3)) v.metadata = a.instance<PersonaMetadata>(3);
  return new_instance_of(type, std::move(v));
}
// This getter and the three templates after it serve both PersonaValue and RenderedPersona, which
// need only have fields of the same names. Renaming a field in one of the two types breaks the
// instantiation for that type.
template <class T>
Ref persona_identity(PyObject* self) {
  return to_py_str(Borrowed<T>(self)->identity);
}
template <class T>
Ref persona_traits(PyObject* self) {
  // The traits are copied first so that the Borrowed temporary ends with this statement, before
  // list_of starts creating Python objects. It also means that the caller gets a separate list:
  // appending to it does not alter the persona.
  std::vector<TraitFragment> traits = Borrowed<T>(self)->salient_traits;
  return list_of(traits);
}
template <class T>
Ref persona_style(PyObject* self) {
  // The Python object is made through new_instance at each read; the persona holds the native
  // style and not a Python wrapper for it.
  return new_instance(Borrowed<T>(self)->style);
}
template <class T>
Ref persona_metadata(PyObject* self) {
  return new_instance(Borrowed<T>(self)->metadata);
}
// Shows the number of traits and not their contents, and leaves out style and metadata. A persona
// with two traits reads PersonaValue(identity="...", traits=2).
Ref value_repr(PyObject* self) {
  Borrowed<PersonaValue> v(self);
  return to_py_str(fmt::format("PersonaValue(identity={}, traits={})", text::debug_quote(v->identity),
                               v->salient_traits.size()));
}

constexpr Param kRenderedParams[] = {{"identity"}, {"estimated_tokens"}};
// The constructor takes just the identity and the token estimate. The traits, style and metadata
// that the class also exposes as getters keep their default-constructed values on an object built
// this way.
PyObject* rendered_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("RenderedPersona", kRenderedParams, args, kwargs);
  RenderedPersona r;
  r.identity = a.get<std::string>(0);
  r.estimated_tokens = a.get<std::uint32_t>(1);
  return new_instance_of(type, std::move(r));
}
Ref rendered_tokens(PyObject* self) { return to_py(Borrowed<RenderedPersona>(self)->estimated_tokens); }
Ref rendered_repr(PyObject* self) {
  Borrowed<RenderedPersona> r(self);
  // The label printed here is est_tokens, shorter than the estimated_tokens attribute and
  // parameter, so the text is not a constructor call that can be pasted back.
  return to_py_str(
      fmt::format("RenderedPersona(identity={}, est_tokens={})", text::debug_quote(r->identity), r->estimated_tokens));
}

// ---------------------------------------------------------------------------------------
// PersonaSet

constexpr Param kSetParams[] = {{"id"}, {"version"}, opt("entries")};
PyObject* set_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  Args a("PersonaSet", kSetParams, args, kwargs);
  (void)a.get<std::string>(0);
  (void)a.get<std::string>(1);
  if (a.given(2)) {
    try {
      for (PyObject* entry : SequenceItems(a[2])) {
        if (!PyTuple_Check(entry)) raise_cannot_convert(entry, "PyTuple");
        if (PyTuple_GET_SIZE(entry) != 3) {
          raise(PyExc_TypeError, fmt::format("expected tuple of length 3, but got tuple of length {}",
                                             PyTuple_GET_SIZE(entry)));
        }
        (void)from_py<std::string>(PyTuple_GET_ITEM(entry, 0));
        (void)from_py<std::string>(PyTuple_GET_ITEM(entry, 1));
        (void)*Borrowed<PersonaValue>(PyTuple_GET_ITEM(entry, 2));
      }
    } catch (const PyErrorSet&) {
      a.prefix_type_error(2);
    }
  }
  (void)parse_version(a[1]);
  raise(PyExc_NotImplementedError, "PersonaSet construction not yet exposed: PersonaEntry is private in the persona crate");
}
Ref set_id(PyObject* self) { return to_py_str(Borrowed<PersonaSetValue>(self)->id); }
Ref set_version(PyObject* self) { return to_py_str(Borrowed<PersonaSetValue>(self)->version.to_string()); }
Ref set_entries(PyObject* self) {
  // A copy is taken so that no Borrowed is held while the loop allocates dicts, strings and
  // instances. The returned list and its dicts are built anew on each read, so editing them leaves
  // the set as it was.
  std::vector<PersonaSetValue::Entry> entries = Borrowed<PersonaSetValue>(self)->entries;
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Ref d = check(PyDict_New());
    // PyDict_SetItemString adds its own reference, unlike PyList_SET_ITEM below. The temporary Ref
    // is therefore passed with get() and drops its own reference at the end of the statement.
    check_status(PyDict_SetItemString(d.get(), "id", to_py_str(entries[i].id).get()));
    check_status(PyDict_SetItemString(d.get(), "label", to_py_str(entries[i].label).get()));
    check_status(PyDict_SetItemString(d.get(), "baseline", new_instance(entries[i].baseline).get()));
    // The dict is handed over to the list only once all three keys are in; release() passes on the
    // reference that the list slot will own.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  return list;
}
Ref set_repr(PyObject* self) {
  Borrowed<PersonaSetValue> s(self);
  // The version is printed as text without quotes, in contrast to the id, and the entries appear
  // only as a count.
  return to_py_str(fmt::format("PersonaSet(id={}, version={}, entries={})", text::debug_quote(s->id),
                               s->version.to_string(), s->entries.size()));
}

// ---------------------------------------------------------------------------------------
// Typing codes

constexpr Param kCodeParam[] = {{"code"}};
// Turns a code into its index in kMbtiCodes by a linear search. Case is ignored but nothing else
// is: "enfp" becomes "ENFP" and is stored as 7, while a code with a leading space matches no entry
// and ends in the ValueError.
PyObject* mbti_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("MbtiType", kCodeParam, args, kwargs);
  std::string code = a.get<std::string>(0);
  // The conversion is written out for a to z, so it does not depend on the C locale, and the bytes
  // of non-ASCII characters pass through unchanged. It works in place, so the error message below
  // shows the uppercased text: "intx" is reported as "INTX".
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::size_t i = 0; i < kMbtiCodes.size(); ++i) {
    // The cast loses nothing, since i is at most 15.
    if (kMbtiCodes[i] == code) return new_instance_of(type, MbtiTypeValue{static_cast<std::uint8_t>(i)});
  }
  raise(PyExc_ValueError,
        fmt::format("invalid MBTI type: {} (expected one of the 16 four-letter codes)", text::debug_quote(code)));
}
// operator[] does no bounds check, so this relies on the index having come from the search in
// mbti_new. The same holds for mbti_repr.
Ref mbti_code(PyObject* self) { return to_py_str(kMbtiCodes[Borrowed<MbtiTypeValue>(self)->index]); }
Ref mbti_repr(PyObject* self) {
  return to_py_str(fmt::format("MbtiType({})", kMbtiCodes[Borrowed<MbtiTypeValue>(self)->index]));
}

// Returns a view into the static table and not into f, so the result stays valid after the
// Borrowed object that supplied f has gone.
std::string_view cognitive_code(const CognitiveFunctionValue& f) { return kCognitiveCodes[f.index]; }
// Matches the code exactly, with no change of case as in mbti_new: "Ni" is stored as index 0,
// while "ni" and "NI" raise ValueError. The capital and the small letter are both part of the
// spelling in kCognitiveCodes.
PyObject* cognitive_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("CognitiveFunction", kCodeParam, args, kwargs);
  std::string code = a.get<std::string>(0);
  for (std::size_t i = 0; i < kCognitiveCodes.size(); ++i) {
    if (kCognitiveCodes[i] == code) return new_instance_of(type, CognitiveFunctionValue{static_cast<std::uint8_t>(i)});
  }
  raise(PyExc_ValueError,
        fmt::format("invalid cognitive function: {} (expected Ni/Ne/Si/Se/Ti/Te/Fi/Fe)", text::debug_quote(code)));
}
Ref cognitive_code_get(PyObject* self) { return to_py_str(cognitive_code(*Borrowed<CognitiveFunctionValue>(self))); }
Ref cognitive_repr(PyObject* self) {
  return to_py_str(fmt::format("CognitiveFunction({})", cognitive_code(*Borrowed<CognitiveFunctionValue>(self))));
}

constexpr Param kStackParams[] = {{"dominant"}, {"auxiliary"}, {"tertiary"}, {"inferior"}};
PyObject* stack_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("CognitiveStack", kStackParams, args, kwargs);
  CognitiveStackValue s;
  // The slot number is also the argument position, so functions[0] is the dominant one and
  // functions[3] the inferior one. The stack getters and stack_repr rely on this order. Each
  // argument is looked at by itself, so naming the same function in two positions is not refused
  // here.
  for (std::size_t i = 0; i < 4; ++i) s.functions[i] = a.instance<CognitiveFunctionValue>(i);
  return new_instance_of(type, s);
}
// The position is a template argument because a getter receives only self. The class spec
// instantiates it once for each of the four attribute names, and that is where number and name are
// tied together.
template <std::size_t I>
Ref stack_function(PyObject* self) {
  return new_instance(Borrowed<CognitiveStackValue>(self)->functions[I]);
}
Ref stack_repr(PyObject* self) {
  Borrowed<CognitiveStackValue> s(self);
  // A stack of Ni, Te, Fi and Se reads CognitiveStack(dom=Ni, aux=Te, tert=Fi, inf=Se).
  return to_py_str(fmt::format("CognitiveStack(dom={}, aux={}, tert={}, inf={})", cognitive_code(s->functions[0]),
                               cognitive_code(s->functions[1]), cognitive_code(s->functions[2]),
                               cognitive_code(s->functions[3])));
}

constexpr Param kNameParam[] = {{"name"}};
// Which spellings are accepted is decided by persona::parse_archetype; an empty result leads to
// the ValueError. The names in the message are plain text, separate from the parser, so both have
// to be updated when an archetype is added.
PyObject* archetype_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("Archetype", kNameParam, args, kwargs);
  std::string name = a.get<std::string>(0);
  if (auto parsed = persona::parse_archetype(name)) return new_instance_of(type, ArchetypeValue{*parsed});
  raise(PyExc_ValueError,
        fmt::format("invalid archetype: {} (expected Sage/Caregiver/Explorer/Hero/Magician/Outlaw/Lover/Jester/"
                    "Everyman/Innocent/Ruler/Creator)",
                    text::debug_quote(name)));
}
// The name is produced from the stored enum value and not from the text the caller passed in, so
// it does not depend on how that text was spelled.
Ref archetype_name(PyObject* self) { return to_py_str(persona::archetype_name(Borrowed<ArchetypeValue>(self)->value)); }
Ref archetype_repr(PyObject* self) {
  return to_py_str(fmt::format("Archetype({})", persona::archetype_name(Borrowed<ArchetypeValue>(self)->value)));
}

// C++ does not allow an array of length zero, so this holds one placeholder. Callables without
// parameters wrap it in a span of length 0, and Args never sees the entry.
constexpr Param kNoParams[] = {{"_unused"}};
PyObject* renderer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("TraitRenderer", std::span<const Param>(kNoParams, 0), args, kwargs);
  return new_instance_of(type, TraitRendererValue{});
}
Ref renderer_repr(PyObject*) { return to_py_str("TraitRenderer(default)"); }

// The strategy behind a handle is reached through a pointer to its interface, so this and the next
// two functions return a fixed text and ignore self.
Ref persona_repr(PyObject*) { return to_py_str("Persona(strategy=<dyn>)"); }
Ref emphasis_repr(PyObject*) { return to_py_str("PersonaEmphasis(strategy=<dyn>)"); }
Ref reconciler_repr(PyObject*) { return to_py_str("PersonaReconciler(<dyn>)"); }

// ---------------------------------------------------------------------------------------
// Strategy builders

Ref persona_handle(persona::PersonaStrategyPtr s) { return new_instance(PersonaHandle{std::move(s)}); }
// The pointer is taken by value and moved into the handle, so callers can pass a fresh make_shared
// result of a concrete type and let it convert to the interface pointer.
Ref emphasis_handle(persona::PersonaEmphasisPtr e) { return new_instance(PersonaEmphasisHandle{std::move(e)}); }

constexpr Param kIdentityParam[] = {{"identity"}};
Ref static_persona_strategy(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("static_persona_strategy", kIdentityParam, args, nargs, kwnames);
  return persona_handle(persona::StaticPersonaStrategy::from_identity(a.get<std::string>(0)));
}

constexpr Param kMbtiParams[] = {{"mbti_type"}, opt("stack"), opt("expression")};
Ref mbti_persona_strategy(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("mbti_persona_strategy", kMbtiParams, args, nargs, kwnames);
  (void)a.instance<MbtiTypeValue>(0);
  if (!a.none(1)) (void)a.instance<CognitiveStackValue>(1);
  (void)a.get_opt<std::string>(2);
  raise(PyExc_NotImplementedError, "mbti_persona_strategy not yet wired: ExpressionLevel is private in the persona crate");
}

constexpr Param kJungianParams[] = {{"archetype"}, opt("shadow"), opt("individuation")};
// The shadow stays an empty optional when it is None or left out, so the strategy can tell no
// shadow from a chosen one. An individuation that is not supplied becomes 0.5, although the
// signature text shows None as its default.
Ref jungian_archetype_strategy(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("jungian_archetype_strategy", kJungianParams, args, nargs, kwnames);
  persona::Archetype archetype = a.instance<ArchetypeValue>(0).value;
  std::optional<persona::Archetype> shadow;
  if (!a.none(1)) shadow = a.instance<ArchetypeValue>(1).value;
  const float individuation = a.get_or<float>(2, 0.5f);
  return persona_handle(std::make_shared<persona::JungianArchetypeStrategy>(archetype, shadow, individuation));
}

constexpr Param kScoresParam[] = {{"scores"}};
Ref big_five_persona_strategy(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("big_five_persona_strategy", kScoresParam, args, nargs, kwnames);
  a.require_dict(0);
  for (const char* key : {"openness", "conscientiousness", "extraversion", "agreeableness", "neuroticism"}) {
    // Held: its __float__ may take it out of the dict.
    Ref value = Ref::borrow(PyDict_GetItemString(a[0], key));  // never raises
    if (value && value.get() != Py_None) (void)from_py<double>(value.get());
  }
  raise(PyExc_NotImplementedError,
        "big_five_persona_strategy not yet wired: BigFiveScores is private in the persona crate");
}

// The factory is looked up at the moment this is called, so a key problem surfaces while the
// handle is being built and not when personas are later merged. Both composite_persona_strategy
// and persona_reconciler_from_factory come through here.
persona::PersonaReconcilerPtr reconciler_for_key(const std::string& key) {
  return std::make_shared<guest::FactoryPersonaReconciler>(guest::require_guest_factory("persona_reconciler", key, guest::KeyShown::quoted));
}

constexpr Param kCompositeParams[] = {{"layers"}, opt("reconciler_key")};
// Reads the layers first, then picks a reconciler, then joins both in one strategy. The result is
// an ordinary persona handle, so a composite can itself be a layer of another composite. An empty
// sequence leaves layers empty and is handed on as such.
Ref composite_persona_strategy(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("composite_persona_strategy", kCompositeParams, args, nargs, kwnames);
  std::vector<persona::PersonaLayer> layers;
  // The whole loop is inside the try so that an error in one entry can be reported against the
  // layers argument. prefix_type_error has to leave by throwing: if control fell through, the code
  // below would build a strategy from a partly filled vector.
  try {
    for (PyObject* pair : SequenceItems(a[0])) {
      // The type and size checks must come before the GET_ITEM macros, which check neither. A list
      // such as [strategy, 0.5] is refused, since only tuples and their subclasses pass
      // PyTuple_Check.
      if (!PyTuple_Check(pair)) raise_cannot_convert(pair, "PyTuple");
      if (PyTuple_GET_SIZE(pair) != 2) {
        raise(PyExc_TypeError,
              fmt::format("expected tuple of length 2, but got tuple of length {}", PyTuple_GET_SIZE(pair)));
      }
      // Copying the pointer shares the strategy with the handle, so the composite keeps it alive
      // after the Python handle is gone. The Borrowed temporary also ends here, before the weight
      // conversion, which may run a Python __float__ method.
      persona::PersonaStrategyPtr strategy = Borrowed<PersonaHandle>(PyTuple_GET_ITEM(pair, 0))->strategy;
      const float weight = from_py<float>(PyTuple_GET_ITEM(pair, 1));
      layers.push_back(persona::PersonaLayer{std::move(strategy), weight});
    }
  } catch (const PyErrorSet&) {
    a.prefix_type_error(0);
  }
  // Read after the layers, so a bad layer is reported before a bad key. Only presence decides the
  // next step: an empty string still counts as a key and is looked up, while None selects the
  // weighted average.
  std::optional<std::string> key = a.get_opt<std::string>(1);
  persona::PersonaReconcilerPtr reconciler =
      key ? reconciler_for_key(*key) : std::make_shared<persona::WeightedAverageReconciler>();
  return persona_handle(std::make_shared<persona::CompositePersonaStrategy>(std::move(layers), std::move(reconciler)));
}

constexpr Param kKeyParam[] = {{"key"}};
// Uses the registry kind "persona", whereas reconciler_for_key asks for "persona_reconciler". As
// there, the lookup happens now, and the factory found is wrapped in a native strategy so that it
// fits the same handle.
Ref persona_strategy_from_factory(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("persona_strategy_from_factory", kKeyParam, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  return persona_handle(std::make_shared<guest::FactoryPersonaStrategy>(guest::require_guest_factory("persona", key, guest::KeyShown::quoted)));
}
Ref persona_reconciler_from_factory(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("persona_reconciler_from_factory", kKeyParam, args, nargs, kwnames);
  return new_instance(PersonaReconcilerHandle{reconciler_for_key(a.get<std::string>(0))});
}

// One body for the emphases that need no configuration; E must be default-constructible. Args is
// given the general name "emphasis" because the template does not know under which Python name it
// was registered.
template <class E>
Ref plain_emphasis(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("emphasis", std::span<const Param>(kNoParams, 0), args, nargs, kwnames);
  return emphasis_handle(std::make_shared<E>());
}
constexpr Param kGoalParam[] = {{"current_goal"}};
Ref goal_conditioned(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("goal_conditioned", kGoalParam, args, nargs, kwnames);
  return emphasis_handle(std::make_shared<persona::GoalConditioned>(a.get<std::string>(0)));
}
constexpr Param kPressureParam[] = {opt("pressure")};
Ref mood_state(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("mood_state", kPressureParam, args, nargs, kwnames);
  // Only leaving it out gives 0.0; None is refused like any other non-number.
  const float pressure = a.given(0) ? a.get<float>(0) : 0.0f;
  return emphasis_handle(std::make_shared<persona::MoodState>(pressure));
}

// Fills in what the value classes have in common; each spec() then adds its own getters and slots.
// The signature is only text shown to Python, while parsing follows the Param arrays, so a changed
// parameter has to be edited in both places.
template <class T>
ClassSpec value_class(const char* name, const char* sig) {
  ClassSpec s;
  s.name = name;
  s.submodule = "persona";
  s.text_signature = sig;
  s.frozen = false;
  return s;
}

}  // namespace

// The functions above are passed as template arguments, which gives each one its own trampoline
// with the plain C signature that the type slot expects. The other spec() functions follow the
// same pattern.
ClassSpec ClassTraits<StyleSpec>::spec() {
  ClassSpec s = value_class<StyleSpec>("StyleSpec", "(tone=None, register=None, verbosity=None)");
  s.getters = {getter<style_tone>("tone"), getter<style_register>("register"), getter<style_verbosity>("verbosity")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<style_new>)}, {Py_tp_repr, slot(&unary_trampoline<style_repr>)}};
  return s;
}
ClassSpec ClassTraits<PersonaMetadata>::spec() {
  ClassSpec s = value_class<PersonaMetadata>("PersonaMetadata", "(framework=None)");
  s.getters = {getter<metadata_framework>("framework")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<metadata_new>)}, {Py_tp_repr, slot(&unary_trampoline<metadata_repr>)}};
  return s;
}
ClassSpec ClassTraits<TraitFragment>::spec() {
  ClassSpec s = value_class<TraitFragment>("TraitFragment", "(label, weight, description)");
  s.getters = {getter<trait_label>("label"), getter<trait_weight>("weight"), getter<trait_description>("description")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<trait_new>)}, {Py_tp_repr, slot(&unary_trampoline<trait_repr>)}};
  return s;
}
ClassSpec ClassTraits<PersonaValue>::spec() {
  ClassSpec s =
      value_class<PersonaValue>("PersonaValue", "(identity, salient_traits=..., style=None, metadata=None)");
  s.getters = {getter<persona_identity<PersonaValue>>("identity"),
               getter<persona_traits<PersonaValue>>("salient_traits"), getter<persona_style<PersonaValue>>("style"),
               getter<persona_metadata<PersonaValue>>("metadata")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<value_new>)}, {Py_tp_repr, slot(&unary_trampoline<value_repr>)}};
  return s;
}
ClassSpec ClassTraits<RenderedPersona>::spec() {
  ClassSpec s = value_class<RenderedPersona>("RenderedPersona", "(identity, estimated_tokens)");
  // Five getters stand against two constructor parameters. Identity, traits, style and metadata
  // reuse the templates written for PersonaValue, and only the token count has a getter of its
  // own.
  s.getters = {getter<persona_identity<RenderedPersona>>("identity"), getter<rendered_tokens>("estimated_tokens"),
               getter<persona_traits<RenderedPersona>>("salient_traits"),
               getter<persona_style<RenderedPersona>>("style"), getter<persona_metadata<RenderedPersona>>("metadata")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<rendered_new>)}, {Py_tp_repr, slot(&unary_trampoline<rendered_repr>)}};
  return s;
}
ClassSpec ClassTraits<PersonaSetValue>::spec() {
  ClassSpec s = value_class<PersonaSetValue>("PersonaSet", "(id, version, entries=...)");
  s.getters = {getter<set_id>("id"), getter<set_version>("version"), getter<set_entries>("entries")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<set_new>)}, {Py_tp_repr, slot(&unary_trampoline<set_repr>)}};
  return s;
}
ClassSpec ClassTraits<MbtiTypeValue>::spec() {
  ClassSpec s = value_class<MbtiTypeValue>("MbtiType", "(code)");
  s.getters = {getter<mbti_code>("code")};
  // str() gives the bare code, such as INTJ, while repr() gives MbtiType(INTJ). Comparison goes
  // through value_richcompare, and the hash slot is set to refuse: hash() raises TypeError, so
  // instances cannot be dict keys or set members.
  s.slots = {{Py_tp_new, slot(&new_trampoline<mbti_new>)},
             {Py_tp_repr, slot(&unary_trampoline<mbti_repr>)},
             {Py_tp_str, slot(&unary_trampoline<mbti_code>)},
             {Py_tp_richcompare, slot(&richcompare_trampoline<value_richcompare<MbtiTypeValue>>)},
             {Py_tp_hash, slot(&PyObject_HashNotImplemented)}};
  return s;
}
ClassSpec ClassTraits<CognitiveFunctionValue>::spec() {
  ClassSpec s = value_class<CognitiveFunctionValue>("CognitiveFunction", "(code)");
  s.getters = {getter<cognitive_code_get>("code")};
  // Same arrangement as MbtiType: str() is the bare code, and instances can be compared but not
  // hashed.
  s.slots = {{Py_tp_new, slot(&new_trampoline<cognitive_new>)},
             {Py_tp_repr, slot(&unary_trampoline<cognitive_repr>)},
             {Py_tp_str, slot(&unary_trampoline<cognitive_code_get>)},
             {Py_tp_richcompare, slot(&richcompare_trampoline<value_richcompare<CognitiveFunctionValue>>)},
             {Py_tp_hash, slot(&PyObject_HashNotImplemented)}};
  return s;
}
ClassSpec ClassTraits<CognitiveStackValue>::spec() {
  ClassSpec s = value_class<CognitiveStackValue>("CognitiveStack", "(dominant, auxiliary, tertiary, inferior)");
  // These template numbers must agree with the parameter order in kStackParams, because stack_new
  // fills the array by argument position.
  s.getters = {getter<stack_function<0>>("dominant"), getter<stack_function<1>>("auxiliary"),
               getter<stack_function<2>>("tertiary"), getter<stack_function<3>>("inferior")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<stack_new>)}, {Py_tp_repr, slot(&unary_trampoline<stack_repr>)}};
  return s;
}
ClassSpec ClassTraits<ArchetypeValue>::spec() {
  ClassSpec s = value_class<ArchetypeValue>("Archetype", "(name)");
  s.getters = {getter<archetype_name>("name")};
  // Like the two code classes, this one has a plain str(), a comparison and no hashing, so an
  // archetype cannot be used as a dict key; its name attribute, a string, can.
  s.slots = {{Py_tp_new, slot(&new_trampoline<archetype_new>)},
             {Py_tp_repr, slot(&unary_trampoline<archetype_repr>)},
             {Py_tp_str, slot(&unary_trampoline<archetype_name>)},
             {Py_tp_richcompare, slot(&richcompare_trampoline<value_richcompare<ArchetypeValue>>)},
             {Py_tp_hash, slot(&PyObject_HashNotImplemented)}};
  return s;
}
ClassSpec ClassTraits<TraitRendererValue>::spec() {
  ClassSpec s = value_class<TraitRendererValue>("TraitRenderer", "()");
  s.slots = {{Py_tp_new, slot(&new_trampoline<renderer_new>)}, {Py_tp_repr, slot(&unary_trampoline<renderer_repr>)}};
  return s;
}

// Used for classes that wrap a native pointer. It lists no constructor, getters or signature, just
// a repr, because handles are produced by the module's builder functions. Repr is a template
// parameter so that unary_trampoline can be instantiated with it.
template <class T, auto Repr>
ClassSpec handle_class(const char* name) {
  ClassSpec s;
  s.name = name;
  s.submodule = "persona";
  s.frozen = false;
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<Repr>)}};
  return s;
}
ClassSpec ClassTraits<PersonaHandle>::spec() { return handle_class<PersonaHandle, persona_repr>("Persona"); }
ClassSpec ClassTraits<PersonaEmphasisHandle>::spec() {
  return handle_class<PersonaEmphasisHandle, emphasis_repr>("PersonaEmphasis");
}
ClassSpec ClassTraits<PersonaReconcilerHandle>::spec() {
  return handle_class<PersonaReconcilerHandle, reconciler_repr>("PersonaReconciler");
}

// Creates the submodule, registers the classes and then the functions, and attaches it to the
// parent last, when it is complete. The functions return instances of these classes, so a new
// handle or value type needs its add_class line here as well as a spec().
void build_persona(Module& parent) {
  Module m = Module::create("persona");
  m.add_class<StyleSpec>();
  m.add_class<PersonaMetadata>();
  m.add_class<TraitFragment>();
  m.add_class<PersonaValue>();
  m.add_class<RenderedPersona>();
  m.add_class<PersonaSetValue>();
  m.add_class<MbtiTypeValue>();
  m.add_class<CognitiveFunctionValue>();
  m.add_class<CognitiveStackValue>();
  m.add_class<ArchetypeValue>();
  m.add_class<TraitRendererValue>();
  m.add_class<PersonaHandle>();
  m.add_class<PersonaEmphasisHandle>();
  m.add_class<PersonaReconcilerHandle>();
  m.add_function(function<static_persona_strategy>("static_persona_strategy", "(identity)"));
  m.add_function(function<mbti_persona_strategy>(
      "mbti_persona_strategy", "(mbti_type, stack=None, expression=None)",
      "Build an MBTI persona strategy. Until the native strategy can be built from here, this\n"
      "validates the MBTI input and raises NotImplementedError."));
  m.add_function(function<jungian_archetype_strategy>(
      "jungian_archetype_strategy", "(archetype, shadow=None, individuation=None)",
      "Build a Jungian-archetype persona strategy. The optional shadow refines the primary\n"
      "archetype with a shadow facet; individuation (0.0 to 1.0) controls maturity expression."));
  m.add_function(function<big_five_persona_strategy>(
      "big_five_persona_strategy", "(scores)",
      "Build a Big Five persona strategy from a dict of scores (openness, conscientiousness,\n"
      "extraversion, agreeableness, neuroticism; missing keys default to 0.5). For now this\n"
      "validates the input shape and raises NotImplementedError."));
  m.add_function(function<composite_persona_strategy>(
      "composite_persona_strategy", "(layers, reconciler_key=None)",
      "Combine several persona strategies, each entry a (strategy, weight) pair. With\n"
      "reconciler_key the reconciler registered through `register_persona_reconciler_factory`\n"
      "merges them, otherwise a WeightedAverageReconciler."));
  m.add_function(function<persona_strategy_from_factory>(
      "persona_strategy_from_factory", "(key)",
      "Look up a Python-registered persona factory and wrap it as a PersonaStrategy handle.\n"
      "Pair with `register_persona_factory`."));
  // Three Python functions come from the single plain_emphasis template; the template argument
  // selects the native emphasis, and the string is the name Python callers see.
  m.add_function(function<plain_emphasis<persona::StaticEmphasis>>("static_emphasis", "()",
                                                                    "Preserve the persona unchanged each turn."));
  m.add_function(function<plain_emphasis<persona::TaskAdaptive>>(
      "task_adaptive", "()", "Tag a mode heuristically from keywords of the user prompt."));
  m.add_function(function<plain_emphasis<persona::AudienceAdaptive>>(
      "audience_adaptive", "()", "Switch the emphasis between \"expert\" and \"newcomer\" by history length."));
  m.add_function(function<goal_conditioned>("goal_conditioned", "(current_goal)",
                                            "Annotate the identity with a goal label set by the harness."));
  // The default in this signature is text only; the 0.0 that takes effect is the one written in
  // mood_state, so both must be changed together.
  m.add_function(function<mood_state>("mood_state", "(pressure=0.0)", "Infer a mood word from pressure (0.0 to 1.0)."));
  m.add_function(function<persona_reconciler_from_factory>("persona_reconciler_from_factory", "(key)"));
  parent.attach(m);
}

}  // namespace kelvo::py
