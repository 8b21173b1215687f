#include "tools/required_literals.h"

#include <algorithm>

#include "tools/literal_search.h"

namespace halvern {

namespace {

constexpr int kShortestPiece = 3;

bool may_fold_case(std::string_view pattern) {
  for (size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
    size_t end = pattern.find_first_of(":)", at + 2);
    std::string_view flags = pattern.substr(at + 2, end == std::string_view::npos ? std::string_view::npos : end - at - 2);
    if (flags.find('i') != std::string_view::npos) return true;
  }
  return false;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::unique_ptr<RequiredLiterals> RequiredLiterals::for_pattern(const std::string& pattern, const RE2::Options& options) {
  if (!is_ascii(pattern) || may_fold_case(pattern) || !options.case_sensitive()) return nullptr;
  std::unique_ptr<RequiredLiterals> required(new RequiredLiterals);
  required->m_filter = std::make_unique<re2::FilteredRE2>(kShortestPiece);
  int id = 0;
  if (required->m_filter->Add(pattern, options, &id) != RE2::NoError) return nullptr;
  required->m_filter->Compile(&required->m_pieces);
  if (required->m_pieces.empty()) return nullptr;
  for (const auto& piece : required->m_pieces) {
    if (piece.empty() || !is_ascii(piece)) return nullptr;
  }
  // Without any piece the expression must still be possible to match: if it is not, the filter
  // has nothing to say.
  std::vector<int> potentials;
  required->m_filter->AllPotentials(std::vector<int>(), &potentials);
  if (!potentials.empty()) return nullptr;
  // Longer pieces are rarer in text: looked for first, a missing one rules the text out soonest.
  for (int i = 0; i < static_cast<int>(required->m_pieces.size()); ++i) required->m_search_order.push_back(i);
  std::stable_sort(required->m_search_order.begin(), required->m_search_order.end(),
                   [&](int a, int b) { return required->m_pieces[a].size() > required->m_pieces[b].size(); });
  return required;
}

bool RequiredLiterals::may_match(std::string_view text) const {
  // Pieces not looked for yet count as present, so a "no" is final as soon as it appears: the
  // filter is a tree of ANDs and ORs, where fewer present pieces never allow more.
  std::vector<int> present(m_pieces.size());
  for (int i = 0; i < static_cast<int>(present.size()); ++i) present[i] = i;
  std::vector<int> potentials;
  for (int piece : m_search_order) {
    if (contains_ignoring_ascii_case(text, m_pieces[piece])) continue;
    present.erase(std::find(present.begin(), present.end(), piece));
    m_filter->AllPotentials(present, &potentials);
    if (potentials.empty()) return false;
  }
  return true;
}

}  // namespace halvern
