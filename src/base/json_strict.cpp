#include "base/json_strict.hpp"

#include <set>
#include <string>
#include <vector>

namespace nw::json {

bool nests_deeper_than(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Result<nlohmann::json> parse_strict(std::string_view text) {
  // The parser callback sees every object start, key and end in document order,
  // so a stack of key sets finds duplicates without a second pass over the text.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  auto watch_keys = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      open_objects.pop_back();
    } else if (event == Event::key && duplicate.empty()) {
      auto key = parsed.get<std::string>();
      if (!open_objects.back().insert(key).second) duplicate = std::move(key);
    }
    return true;
  };

  // Exceptions stay inside: a syntax error, including trailing garbage, yields "discarded".
  auto document = nlohmann::json::parse(text.begin(), text.end(), watch_keys,
                                        /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (document.is_discarded()) return Err{"malformed JSON"};
  if (!duplicate.empty()) return Err{"duplicate key \"" + duplicate + "\""};
  return document;
}

}  // namespace nw::json
