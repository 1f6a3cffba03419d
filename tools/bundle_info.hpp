/*
 * Finds the key's tag by plain text search and returns the text of the first string element after
 * it, without parsing the XML. A missing file, key or string element yields nullopt.
 */
#pragma once
// Reads a string value from an application bundle's Contents/Info.plist (the XML form).

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace nw::tools {

inline std::optional<std::string> bundle_value(const std::filesystem::path& bundle, const std::string& key) {
  std::ifstream in(bundle / "Contents" / "Info.plist");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const std::string plist = text.str();
  auto key_at = plist.find("<key>" + key + "</key>");
  if (key_at == std::string::npos) return std::nullopt;
  auto open = plist.find("<string>", key_at);
  // A search starting from npos finds nothing, so a missing opening tag is caught by the check
  // below.
  auto close = plist.find("</string>", open);
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  open += std::string("<string>").size();
  return plist.substr(open, close - open);
}

}  // namespace nw::tools
