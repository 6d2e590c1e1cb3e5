#include "model/percent_encoding.hpp"

namespace novra::model {

std::string percent_encode(std::string_view text, std::string_view also_keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || also_keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string percent_encode_segment(std::string_view text) {
  // "." and ".." would be taken as steps through the path by the client or
  // the server: an id from the window must never lead to another path.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return percent_encode(text, "!'()*");
}

}  // namespace novra::model
