/*
 * Three splitters that each scan the text once, collect chunk texts and hand them to make_chunks
 * for ids and metadata. The word splitter slides a window over views into the document's text; the
 * markdown and code splitters go line by line and close the open chunk when a line starts a new
 * one. Text ahead of the first header or definition is kept as a chunk of its own.
 */
#include "ingest/text_splitters.hpp"

#include <array>
#include <span>

#include "core/text.hpp"

namespace kelvo::ingest {

Result<std::shared_ptr<TokenSplitter>> TokenSplitter::make(std::size_t chunk_size, std::size_t overlap) {
  if (Result<void> ok = check_window("token_splitter", chunk_size, overlap); !ok) return ok.error();
  return std::shared_ptr<TokenSplitter>(new TokenSplitter(chunk_size, overlap));
}

Result<Documents> TokenSplitter::split(const Document& doc) const {
  const std::vector<std::string_view> words = text::split_whitespace(doc.text);
  const std::size_t n = words.size();
  const std::size_t step = chunk_size_ - overlap_;  // at least 1: make() refuses the rest
  std::vector<std::string> chunks;
  for (std::size_t start = 0; start < n; start += step) {
    const std::size_t end = std::min(start + chunk_size_, n);
    // Counts one space per word, one more than the joins need, so the reserve below covers the
    // whole chunk.
    std::size_t bytes = end - start;
    for (std::size_t w = start; w < end; ++w) bytes += words[w].size();
    std::string chunk;
    chunk.reserve(bytes);
    for (std::size_t w = start; w < end; ++w) {
      if (w != start) chunk.push_back(' ');
      chunk.append(words[w]);
    }
    chunks.push_back(std::move(chunk));
    // Stops once a window reaches the last word. With 10 words, size 4 and overlap 1, windows
    // start at 0, 3 and 6; without this break a fourth at 9 would only repeat the last word.
    if (start + chunk_size_ >= n) break;
  }
  return make_chunks(doc, "#tk", std::move(chunks));
}

Result<Documents> MarkdownHeaderSplitter::split(const Document& doc) const {
  struct Section {
    std::string header;
    std::string body;
  };
  std::vector<Section> sections;
  Section cur;
  for_each_line(doc.text, [&](std::string_view line) {
    std::string_view stripped = text::trim_start(line);
    std::size_t k = 0;
    while (k < stripped.size() && stripped[k] == '#') ++k;
    // The space must follow the counted run directly, so "#tag" is body text, and so is "#### x"
    // when max_level is 3.
    const bool header = k >= 1 && k <= max_level_ && k < stripped.size() && stripped[k] == ' ';
    if (!header) {
      cur.body.append(line).push_back('\n');
      return;
    }
    // A header with no body still makes a section; only when title and body are both empty is
    // nothing stored.
    if (!cur.body.empty() || !cur.header.empty()) {
      sections.push_back(Section{cur.header, std::move(cur.body)});
      cur.body.clear();
    }
    // Every leading '#' goes, not only the k that made it a header.
    std::size_t hashes = 0;
    while (hashes < stripped.size() && stripped[hashes] == '#') ++hashes;
    cur.header = std::string(text::trim(stripped.substr(hashes)));
  });
  if (!cur.body.empty() || !cur.header.empty()) sections.push_back(std::move(cur));

  std::vector<std::string> texts;
  texts.reserve(sections.size());
  for (Section& s : sections) {
    if (s.header.empty()) {
      texts.push_back(std::move(s.body));
    } else {
      std::string t;
      t.reserve(s.header.size() + s.body.size() + 3);
      t.append("# ").append(s.header).push_back('\n');
      t.append(s.body);
      texts.push_back(std::move(t));
    }
  }
  return make_chunks(doc, "#section", std::move(texts));
}

namespace {

// The spans point at static arrays, so they outlive the call. A value outside the enum gets no
// markers, which leaves the document as one chunk.
std::span<const std::string_view> markers_of(CodeLang lang) {
  static constexpr std::array<std::string_view, 6> kRust = {"fn ", "pub fn ", "struct ", "pub struct ", "impl ", "trait "};
  static constexpr std::array<std::string_view, 2> kPython = {"def ", "class "};
  static constexpr std::array<std::string_view, 2> kJs = {"function ", "class "};
  switch (lang) {
    case CodeLang::Rust: return kRust;
    case CodeLang::Python: return kPython;
    case CodeLang::Js: return kJs;
  }
  return {};
}

}  // namespace

Result<Documents> CodeSplitter::split(const Document& doc) const {
  const auto markers = markers_of(lang_);
  std::vector<std::string> chunks;
  std::string cur;
  // Indentation is ignored when matching, so a Python class line followed by two indented methods
  // gives three chunks: the class line with whatever precedes the first method, then one per
  // method.
  for_each_line(doc.text, [&](std::string_view line) {
    std::string_view stripped = text::trim_start(line);
    bool opens = false;
    for (std::string_view m : markers) {
      if (stripped.starts_with(m)) {
        opens = true;
        break;
      }
    }
    // The emptiness test keeps a definition on the very first line from producing an empty chunk
    // before it.
    if (opens && !cur.empty()) {
      chunks.push_back(std::move(cur));
      cur.clear();
    }
    cur.append(line).push_back('\n');
  });
  if (!cur.empty()) chunks.push_back(std::move(cur));
  return make_chunks(doc, "#code", std::move(chunks));
}

}  // namespace kelvo::ingest
