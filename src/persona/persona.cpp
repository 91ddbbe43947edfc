/*
 * Maps record nodes onto the persona structs through one table per type, pairing each key with the
 * member it fills. Each table is a function-local static, built on the first read and shared by
 * later ones; C++ makes that initialisation happen once even when threads arrive together. The
 * quoted keys are the external form, so renaming a member is harmless but changing a key changes
 * which records are accepted.
 */
#include "persona/persona.hpp"

namespace kelvo::persona {
// The interface's one virtual function that is not pure; defining it here gives the vtable a
// single home under the Itanium C++ ABI.
PersonaStrategy::~PersonaStrategy() = default;
}  // namespace kelvo::persona

namespace kelvo::record {

using namespace persona;

Result<TraitFragment> Read<TraitFragment>::read(const Node& node) {
  static const auto fields = Fields<TraitFragment>("struct TraitFragment")
                                 .required("label", &TraitFragment::label)
                                 .required("weight", &TraitFragment::weight)
                                 .required("description", &TraitFragment::description);
  return fields.read(node);
}

Result<StyleSpec> Read<StyleSpec>::read(const Node& node) {
  // The key "register" maps to register_, since register is a reserved word in C++.
  static const auto fields = Fields<StyleSpec>("struct StyleSpec")
                                 .nullable("tone", &StyleSpec::tone)
                                 .nullable("register", &StyleSpec::register_)
                                 .nullable("verbosity", &StyleSpec::verbosity);
  return fields.read(node);
}

Result<Clearance> Read<Clearance>::read(const Node& node) {
  // The names are listed by hand, so a new enumerator needs its own entry here.
  static const auto names = Enum<Clearance>({{"public", Clearance::Public},
                                             {"internal", Clearance::Internal},
                                             {"confidential", Clearance::Confidential},
                                             {"restricted", Clearance::Restricted},
                                             {"mnpi", Clearance::Mnpi}});
  return names.read(node);
}

Result<PersonaMetadata> Read<PersonaMetadata>::read(const Node& node) {
  static const auto fields = Fields<PersonaMetadata>("struct PersonaMetadata")
                                 .nullable("framework", &PersonaMetadata::framework)
                                 .optional("clearance", &PersonaMetadata::clearance)
                                 .defaulted("compartments", &PersonaMetadata::compartments);
  return fields.read(node);
}

Result<RenderedPersona> Read<RenderedPersona>::read(const Node& node) {
  // estimated_tokens is taken from the record as given; nothing here recomputes it or debits a
  // budget.
  static const auto fields = Fields<RenderedPersona>("struct RenderedPersona")
                                 .required("identity", &RenderedPersona::identity)
                                 .required("salient_traits", &RenderedPersona::salient_traits)
                                 .required("style", &RenderedPersona::style)
                                 .required("metadata", &RenderedPersona::metadata)
                                 .required("estimated_tokens", &RenderedPersona::estimated_tokens);
  return fields.read(node);
}

}  // namespace kelvo::record
