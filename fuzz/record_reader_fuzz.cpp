// Reads records of every shape (object and array forms, enums, tagged and untagged) from
// arbitrary JSON text; any outcome is fine as long as nothing crashes and errors are sound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/record.hpp"
#include "fuzz_check.hpp"

namespace fz {
enum class Color { Red, Green, Blue };
struct Inner {
  std::string name;
  std::optional<std::uint32_t> count;
  std::vector<std::int64_t> values;
};
struct Outer {
  Inner inner;
  std::map<std::string, double> weights;
  std::optional<Color> color;
  bool flag = false;
  std::size_t size = 0;
  float ratio = 0;
  kelvo::json::Value extra;
};
// Carries no data: which alternative the variant holds is the whole result.
struct Unit {};
struct Tagged1 {
  std::vector<Inner> items;
  std::optional<std::string> note;
};
using Tagged = std::variant<Unit, Tagged1>;
using Either = std::variant<std::string, Inner>;
}  // namespace fz

namespace kelvo::record {
template <>
struct Read<fz::Color> {
  static Result<fz::Color> read(const Node& n) {
    // Static and const, so the name table is built on the first call and reused for later inputs;
    // the Fields and Tagged tables below are kept the same way.
    static const auto e = Enum<fz::Color>({{"red", fz::Color::Red},
                                           {"green", fz::Color::Green},
                                           {"blue", fz::Color::Blue}})
                              .allow_empty_object()
                              .accept_index();
    return e.read(n);
  }
};
// Stands above the readers that use Inner, because C++ wants an explicit specialization declared
// before the first use that would instantiate it.
template <>
struct Read<fz::Inner> {
  static Result<fz::Inner> read(const Node& n) {
    static const auto f = Fields<fz::Inner>("struct Inner")
                              .required("name", &fz::Inner::name)
                              .optional("count", &fz::Inner::count)
                              .defaulted("values", &fz::Inner::values);
    return f.read(n);
  }
};
template <>
struct Read<fz::Outer> {
  static Result<fz::Outer> read(const Node& n) {
    using O = fz::Outer;
    // Only inner must be present, and Inner in turn requires name, so {"inner":{"name":"a"}} has
    // every field this reader insists on.
    static const auto f = Fields<O>("struct Outer")
                              .required("inner", &O::inner)
                              .defaulted("weights", &O::weights)
                              .optional("color", &O::color)
                              .defaulted("flag", &O::flag)
                              .defaulted("size", &O::size, usize)
                              .defaulted("ratio", &O::ratio)
                              .defaulted("extra", &O::extra)
                              .excess_in_sequence();
    return f.read(n);
  }
};
template <>
struct Read<fz::Tagged> {
  static Result<fz::Tagged> read(const Node& n) {
    // The "kind" text picks the alternative. In {"kind":"items","items":[{"name":"a"}]} the word
    // items is both the tag, which selects Tagged1, and its required field; note is left absent.
    static const auto t =
        Tagged<fz::Tagged>("Tagged", "kind")
            .unit("unit", fz::Unit{})
            .variant("items", Fields<fz::Tagged1>("struct variant Tagged::Items")
                                  .required("items", &fz::Tagged1::items)
                                  .optional("note", &fz::Tagged1::note)
                                  .excess_in_sequence())
            .accept_index();
    return t.read(n);
  }
};
template <>
struct Read<fz::Either> {
  static Result<fz::Either> read(const Node& n) {
    // There is no tag to go by, so each lambda tries one alternative and hands back its error when
    // the node does not fit.
    return untagged<fz::Either>(
        n, "Either",
        [](const Node& x) -> Result<fz::Either> {
          auto r = read_string(x);
          if (!r) return r.error();
          return fz::Either(std::move(*r));
        },
        [](const Node& x) -> Result<fz::Either> {
          auto r = Read<fz::Inner>::read(x);
          if (!r) return r.error();
          return fz::Either(std::move(*r));
        });
  }
};
}  // namespace kelvo::record

namespace {
// Reads one input as T twice, from the bare value and from its document, and compares the
// outcomes.
template <class T>
void attempt(const kelvo::json::Value& value, const kelvo::json::Document& doc) {
  auto plain = kelvo::record::read<T>(value);
  auto positioned = kelvo::record::read<T>(doc);
  if (!plain) {
    check(!plain.error().message.empty());
    // A reading given only the value has no text to point into, so its line must stay 0.
    check(plain.error().line == 0);
  }
  // Text can only add failures (repeated fields), never remove them.
  if (!plain) check(!positioned);
  // Tested outside the branch above, so a failure that only the document reading finds needs a
  // message too.
  if (!positioned) check(!positioned.error().message.empty());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = kelvo::json::parse_document(text);
  if (!doc) return 0;
  // Taken from the parsed document, so both readings in attempt start from the same parse.
  kelvo::json::Value value = doc->root();
  // A failed read is a normal outcome here, so one text is tried against all five shapes in turn.
  attempt<fz::Outer>(value, *doc);
  attempt<std::vector<fz::Tagged>>(value, *doc);
  attempt<fz::Tagged>(value, *doc);
  attempt<std::map<std::string, fz::Either>>(value, *doc);
  attempt<std::vector<fz::Color>>(value, *doc);
  return 0;
}
