// The typed lookup over arbitrary JSON: any tree, any path, any kind must
// give a value or the kind's empty value, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tunecrate/platform/json.hpp"
#include "tunecrate/utils/lookup.hpp"

using namespace tunecrate;
using namespace tunecrate::lookup;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Json tree;
  try {
    tree = parse_json(text);
  } catch (const JsonDecodeError&) {
    return 0;
  }
  const Path paths[] = {Path{"a"},
                        Path{"a", 0},
                        Path{"a", -1, "b"},
                        Path{0},
                        Path{-1, -1},
                        Path{"tracks", "items"},
                        Path{"data", 0, "album", "cover_xl"}};
  for (const auto& p : paths) {
    (void)get(tree, p, TEXT);
    (void)get(tree, p, INTEGER);
    (void)get(tree, p, REAL);
    (void)get(tree, p, LIST);
    (void)get(tree, p, MAP);
    (void)get(tree, p, DATE);
    (void)get(tree, p, "x", converter<int>([](const Json& v) -> std::optional<int> {
                return v.is_string() ? std::optional<int>(1) : std::nullopt;
              }));
  }
  // Walk every member and element once with every kind.
  std::vector<const Json*> stack{&tree};
  while (!stack.empty()) {
    const Json* node = stack.back();
    stack.pop_back();
    (void)convert(*node, TEXT);
    (void)convert(*node, INTEGER);
    (void)convert(*node, REAL);
    (void)convert(*node, DATE);
    if (node->is_structured()) {
      for (const auto& child : *node) stack.push_back(&child);
    }
  }
  return 0;
}
