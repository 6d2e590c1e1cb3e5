/*
 * Builds a JSON document wholly determined by one generation number, and accepts a text only when
 * it equals, byte for byte, the document rebuilt from the generation that text names.
 */
#include "support/saver_document.hpp"

#include <nlohmann/json.hpp>

namespace novra::test {

std::string saver_document(long n) {
  nlohmann::json agents = nlohmann::json::array();
  // The agent count is 100 + n % 50, so n = 7 gives 107 agents and n = 49 gives 149, which makes
  // the length differ between generations.
  for (long i = 0; i < 100 + n % 50; ++i)
    agents.push_back({{"id", "agent-" + std::to_string(n) + "-" + std::to_string(i)},
                      {"name", "Агент " + std::to_string(i)},
                      {"connector", {{"kind", "local"}}}});
  nlohmann::json doc = {{"generation", n}, {"agents", agents}, {"end", n}};
  return doc.dump(2) + "\n";
}

std::optional<long> parse_saver_document(const std::string& text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("generation")) return std::nullopt;
  long n = doc["generation"].get<long>();
  if (text != saver_document(n)) return std::nullopt;
  return n;
}

}  // namespace novra::test
