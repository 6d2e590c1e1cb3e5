/*
 * Reads lists and maps of texts from whole JSON texts through the record engine's codecs, and
 * picks single string members out of free JSON values. read_whole is the shared text path:
 * Codec<T> reads one value, then finish runs, so text after that value is an error.
 */
#include "model/plain_values.hpp"

#include "model/record_engine.hpp"

namespace novra::model {

namespace {

template <class T>
Result<T> read_whole(std::string_view text) {
  JsonReader rd(text);
  T out{};
  TRY_STATUS(Codec<T>::read(rd, out));
  // Without this step, a text such as ["a"] x would read as a one-element list.
  TRY_STATUS(rd.finish());
  return out;
}

}  // namespace

Result<std::map<std::string, std::string>> read_string_map(std::string_view text) {
  return read_whole<std::map<std::string, std::string>>(text);
}

Result<std::vector<std::string>> deserialize_strings(std::string_view text) {
  return read_whole<std::vector<std::string>>(text);
}

Result<std::vector<std::string>> deserialize_strings_value(const nlohmann::json& v) {
  std::vector<std::string> out;
  TRY_STATUS(Codec<std::vector<std::string>>::read(v, out));
  return out;
}

const std::string* find_text(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  // The pointer refers into `value` itself, so it is usable only while that value lives unchanged.
  return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string text_member(const nlohmann::json& value, std::string_view key) {
  const std::string* text = find_text(value, key);
  return text ? *text : std::string();
}

nlohmann::json json_value_clone(const nlohmann::json& v) { return v; }

}  // namespace novra::model
