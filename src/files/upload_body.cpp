/*
 * Builds an upload body as a list of pieces, literal JSON text and files to encode, and serves it
 * to the HTTP client through a reader that encodes file bytes only when they are asked for. Each
 * add keeps size_ equal to the exact length the reader will produce. Every open of the source
 * starts a fresh Pass over the shared pieces, so a second send reads the files again from the
 * start.
 */
#include "files/upload_body.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "shell/helpers.hpp"

namespace novra::files {
namespace {

using nlohmann::json;

// Raw bytes read per step: a multiple of 3, so every chunk but the last
// encodes without padding.
constexpr std::size_t kRawChunk = 3 * 16 * 1024;

std::string build_error(const std::exception& e) { return std::string("Не удалось собрать запрос: ") + e.what(); }

// One pass over the pieces.
class Pass {
 public:
  // Copies pending bytes first, then refills from the current piece and moves on when it is done;
  // fewer than capacity bytes come back only once every piece is used up, and 0 at the end.
  template <class Pieces>
  std::expected<std::size_t, std::string> read(const Pieces& pieces, char* out, std::size_t capacity) {
    std::size_t written = 0;
    while (written < capacity) {
      if (pending_at_ < pending_.size()) {
        std::size_t n = std::min(capacity - written, pending_.size() - pending_at_);
        std::memcpy(out + written, pending_.data() + pending_at_, n);
        pending_at_ += n;
        written += n;
        continue;
      }
      if (index_ >= pieces.size()) break;
      auto fill = refill(pieces[index_]);
      if (!fill) return std::unexpected(fill.error());
      if (!*fill) {
        ++index_;
        started_ = false;
      }
    }
    return written;
  }

 private:
  // Loads the next bytes of `piece` into pending_; false when the piece is done.
  template <class P>
  std::expected<bool, std::string> refill(const P& piece) {
    pending_.clear();
    pending_at_ = 0;
    if (const auto* text = std::get_if<std::string>(&piece)) {
      if (started_) return false;
      started_ = true;
      pending_ = *text;
      return true;
    }
    const auto& file = std::get<1>(piece);
    if (!started_) {
      started_ = true;
      in_ = std::ifstream(file.path, std::ios::binary);
      left_ = file.size;
      if (!in_) return std::unexpected("Не удалось прочитать файл: " + os_error_text(errno ? errno : EIO));
    }
    // After the declared size has been read, one more byte means the file grew; the send fails
    // rather than send more bytes than the announced size.
    if (left_ == 0) {
      if (in_.peek() != std::char_traits<char>::eof())
        return std::unexpected(std::string("Не удалось прочитать файл: файл изменился во время отправки"));
      in_.close();
      return false;
    }
    // Every chunk but the last is kRawChunk bytes, a multiple of 3, so only the last one can carry
    // padding. For example, 100000 bytes are read as 49152, 49152 and 1696; the last gives 2264
    // characters ending in "==".
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kRawChunk, left_));
    raw_.resize(want);
    in_.read(raw_.data(), static_cast<std::streamsize>(want));
    // A short read means the file shrank since its size was taken.
    if (static_cast<std::size_t>(in_.gcount()) != want)
      return std::unexpected(std::string("Не удалось прочитать файл: файл изменился во время отправки"));
    left_ -= want;
    pending_.resize(base64_length(want));
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(pending_.data()),
                            reinterpret_cast<const unsigned char*>(raw_.data()), static_cast<int>(want));
    pending_.resize(static_cast<std::size_t>(n));
    return true;
  }

  std::size_t index_ = 0;
  bool started_ = false;
  std::string pending_;
  std::size_t pending_at_ = 0;
  std::ifstream in_;
  std::uint64_t left_ = 0;
  std::string raw_;
};

}  // namespace

Result<UploadBody> UploadBody::of_json(const json& value) {
  UploadBody body;
  try {
    body.add_text(value.dump());
  } catch (const json::exception& e) {
    return fail(build_error(e));
  }
  return body;
}

// Empty pieces are dropped, and text that follows text joins the last string piece, so there is
// one piece for each run of text between files.
void UploadBody::add_text(std::string_view piece) {
  if (piece.empty()) return;
  if (!pieces_->empty())
    if (auto* last = std::get_if<std::string>(&pieces_->back())) {
      last->append(piece);
      size_ += piece.size();
      return;
    }
  pieces_->emplace_back(std::string(piece));
  size_ += piece.size();
}

Status UploadBody::add_string(std::string_view text) {
  try {
    add_text(json(std::string(text)).dump());
  } catch (const json::exception& e) {
    return fail(build_error(e));
  }
  return {};
}

// Counted from the declared size, not the file's size now: 10 bytes add 16. The reader enforces
// that the file still has this size.
void UploadBody::add_file_base64(std::filesystem::path path, std::uint64_t size) {
  pieces_->emplace_back(FilePiece{std::move(path), size});
  size_ += base64_length(size);
}

std::shared_ptr<const http::BodySource> UploadBody::source() const {
  auto src = std::make_shared<http::BodySource>();
  src->size = size_;
  std::shared_ptr<const std::vector<Piece>> pieces = pieces_;
  src->open = [pieces]() -> std::expected<http::BodySource::Reader, std::string> {
    auto pass = std::make_shared<Pass>();
    return [pieces, pass](char* out, std::size_t capacity) { return pass->read(*pieces, out, capacity); };
  };
  return src;
}

// "message" is written without a leading comma, so the caller's text must already end where a key
// may follow. With message "hi", session "s" and no topic this appends
// "message":"hi","session":"s"}.
Status finish_agent_upload(UploadBody& body, std::string_view message, const std::optional<std::string>& session,
                           const std::optional<std::string>& topic) {
  body.add_text("\"message\":");
  TRY_STATUS(body.add_string(message));
  if (session && !session->empty()) {
    body.add_text(",\"session\":");
    TRY_STATUS(body.add_string(*session));
  }
  if (topic && !topic->empty()) {
    body.add_text(",\"topicId\":");
    TRY_STATUS(body.add_string(*topic));
  }
  body.add_text("}");
  return {};
}

}  // namespace novra::files
