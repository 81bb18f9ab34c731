/*
 * Looks up single fields of one package in a JSON file. The public readers go through packageOf(),
 * which opens and parses the file anew each time, so two reads may see different contents if it
 * changes in between. Failures come back as 0 or an empty string, with no log line.
 */
#include "scripts/script_version.h"

#include <json/json.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace {

// The package's member object; a null value when there is none.
Json::Value packageOf(const std::string& path, const std::string& package) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Json::Value();
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // The null argument discards the parser's message; broken JSON and a root that is no object look
  // alike to callers.
  if (!reader->parse(s.data(), s.data() + s.size(), &root, nullptr) || !root.isObject()) {
    return Json::Value();
  }
  const Json::Value* member = root.find(package.data(), package.data() + package.size());
  // Returned as a copy, because member points into root, which ends with this function.
  return member != nullptr && member->isObject() ? *member : Json::Value();
}

std::string textMember(const std::string& path, const std::string& package, const char* name) {
  const Json::Value entry = packageOf(path, package);
  if (!entry.isObject()) return std::string();
  const Json::Value& value = entry[name];
  return value.isString() ? value.asString() : std::string();
}

}  // namespace

int32_t readVersionNumber(const std::string& path, const std::string& package) {
  const Json::Value entry = packageOf(path, package);
  if (!entry.isObject()) return 0;
  // 7.0 gives 7, while 7.5, 3000000000 and the string "7" give 0, the same as a stored 0.
  const Json::Value& version = entry["version"];
  // isInt also holds for a real without fraction inside the range.
  return version.isNumeric() && version.isInt() ? version.asInt() : 0;
}

std::string readVersionName(const std::string& path, const std::string& package) {
  return textMember(path, package, "name");
}

std::string readVersionUrl(const std::string& path, const std::string& package) {
  return textMember(path, package, "url");
}

std::string readVersionSha256(const std::string& path, const std::string& package) {
  return textMember(path, package, "sha256");
}
