// The JSON body of a file upload, produced while it is sent: literal JSON
// pieces and the Base64 text of files read from disk chunk by chunk, so that
// even a 200 MiB upload holds only a small buffer in memory and can be sent
// again (after a session refresh) without being rebuilt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "http/client.hpp"
#include "result.hpp"

namespace novra::files {

// The length of the standard padded Base64 text of `size` bytes.
constexpr std::uint64_t base64_length(std::uint64_t size) { return 4 * ((size + 2) / 3); }

class UploadBody {
 public:
  UploadBody() = default;
  // A body that is one JSON value, written compactly. Errors: "Не удалось
  // собрать запрос: {}" (a text that is not UTF-8).
  static Result<UploadBody> of_json(const nlohmann::json& value);

  // Appends literal JSON text.
  void add_text(std::string_view piece);
  // Appends a JSON string as JSON writes it (quotes and escapes). Errors as
  // of_json.
  Status add_string(std::string_view text);
  // Appends the Base64 text of the file (without quotes). The file must keep
  // `size` bytes until the body has been sent; a file that changed makes the
  // send fail instead of sending a lying body.
  void add_file_base64(std::filesystem::path path, std::uint64_t size);

  std::uint64_t size() const { return size_; }
  // For the HTTP client; shares the pieces.
  std::shared_ptr<const http::BodySource> source() const;

 private:
  struct FilePiece {
    std::filesystem::path path;
    std::uint64_t size = 0;
  };
  using Piece = std::variant<std::string, FilePiece>;
  std::shared_ptr<std::vector<Piece>> pieces_ = std::make_shared<std::vector<Piece>>();
  std::uint64_t size_ = 0;
};

// The end of an agent server's upload body after the files: "message", then
// "session" and "topicId" when given and not empty (keys in byte order, as
// the server expects them), and the closing brace.
Status finish_agent_upload(UploadBody& body, std::string_view message, const std::optional<std::string>& session,
                           const std::optional<std::string>& topic);

}  // namespace novra::files
