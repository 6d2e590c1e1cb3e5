#include "turns/record_json.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include <nlohmann/json.hpp>

#include "model/json_reader.hpp"
#include "model/record_engine.hpp"

namespace novra::turns {

namespace {

// A history of some megabytes is read and written in parts at once, each on
// a thread of its own: on one core an 87 MB history takes ~300 ms to read
// and ~180 ms to write, and opening a chat waits for both.
constexpr std::size_t kPartBytes = 2u << 20;
constexpr std::size_t kMostParts = 4;

std::size_t parts_for(std::size_t bytes) {
  std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min({kMostParts, cores, std::max<std::size_t>(1, bytes / kPartBytes)});
}

// Runs job(i) for every part: the first here, the others on threads of
// their own (here too when no thread can be had). Every thread is joined
// before it returns; what a job threw (memory running out) is thrown here.
template <typename Job>
void run_parts(std::size_t parts, const Job& job) {
  std::vector<std::exception_ptr> thrown(parts);
  auto guarded = [&job, &thrown](std::size_t i) {
    try {
      job(i);
    } catch (...) {
      thrown[i] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < parts; ++i) {
      try {
        threads.emplace_back(guarded, i);
      } catch (const std::system_error&) {
        guarded(i);
      }
    }
    guarded(0);
  }
  for (const auto& e : thrown)
    if (e) std::rethrow_exception(e);
}

// Bounds of parts of the messages of about the same size, by their texts
// (one part for a short history): part i is [bounds[i], bounds[i + 1]).
std::vector<std::size_t> equal_parts(const std::vector<Message>& messages) {
  std::size_t bytes = 0;
  for (const auto& m : messages) bytes += m.text.size() + 96;
  std::size_t parts = std::min(parts_for(bytes), messages.size());
  std::vector<std::size_t> bounds{0};
  std::size_t seen = 0;
  for (std::size_t i = 0; i < messages.size() && bounds.size() < parts; ++i) {
    seen += messages[i].text.size() + 96;
    if (seen >= bytes / parts * bounds.size()) bounds.push_back(i + 1);
  }
  if (bounds.back() != messages.size()) bounds.push_back(messages.size());
  return bounds;
}

// Where the text can be cut into `parts` pieces of whole entries: before the
// comma of ",\n  {", which in the indented layout written here starts an
// entry of the outer array and nothing else (a raw line break is never
// inside a string). Empty when the text has no such places.
std::vector<std::size_t> cuts_of(std::string_view text, std::size_t parts) {
  std::vector<std::size_t> cuts{0};
  for (std::size_t k = 1; k < parts; ++k) {
    std::size_t at = text.find(",\n  {", std::max(text.size() / parts * k, cuts.back() + 1));
    if (at == std::string_view::npos) return {};
    cuts.push_back(at);
  }
  cuts.push_back(text.size());
  return cuts;
}

// The entries of one piece, read exactly as the whole text would be: the
// first piece opens the array, the last one closes it and ends the text,
// the others hold entries each after a comma.
Status read_piece(std::string_view piece, bool first_piece, bool last_piece, std::vector<Message>& out) {
  model::JsonReader rd(piece, first_piece ? 0 : 1);
  bool first = first_piece;
  if (first_piece) {
    if (rd.peek() != model::Token::array) return fail("not an array");
    TRY_STATUS(rd.begin_array());
  }
  for (;;) {
    if (!last_piece && rd.peek_byte() == -1) return {};
    if (!TRY(rd.array_next(first))) break;
    TRY_STATUS(model::read_record(rd, out.emplace_back()));
  }
  if (!last_piece) return fail("the array ended early");
  return rd.finish();
}

}  // namespace

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string join_compact(std::vector<std::string>& pieces) {
  if (pieces.empty()) return "[]";
  // Each piece is an array of its own; the first one has room for all (see
  // below), the others' entries go in without their brackets, each piece
  // let go as soon as it is in.
  std::string out = std::move(pieces[0]);
  out.pop_back();
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    std::string& p = pieces[i];
    if (p.size() > 2) {
      if (out.size() > 1) out += ',';
      out.append(p, 1, p.size() - 2);
    }
    std::string().swap(p);
  }
  out += ']';
  pieces.clear();
  return out;
}

Result<std::vector<Message>> read_messages_text(std::string_view text, std::vector<std::string>* compact) {
  std::size_t parts = parts_for(text.size());
  std::vector<std::size_t> cuts = parts > 1 ? cuts_of(text, parts) : std::vector<std::size_t>{};
  if (cuts.empty()) {
    auto messages = model::read_message_list(text);
    if (messages && compact) compact->assign(1, model::serialize_message_list(*messages));
    return messages;
  }
  std::vector<std::vector<Message>> pieces(parts);
  std::vector<std::string> texts(compact ? parts : 0);
  std::vector<Status> read(parts);
  run_parts(parts, [&](std::size_t i) {
    read[i] = read_piece(text.substr(cuts[i], cuts[i + 1] - cuts[i]), i == 0, i + 1 == parts, pieces[i]);
    // Written right away, while the piece's messages are fresh in this
    // core's cache. The first piece takes room for the whole compact text,
    // which is shorter than the indented one: joining then copies each
    // other piece once and the room's unused pages are never touched.
    if (read[i] && compact)
      texts[i] = model::serialize_message_list(pieces[i], 0, pieces[i].size(), i == 0 ? text.size() : 0);
  });
  // Any fault: read whole, which names it as it always has.
  if (!std::all_of(read.begin(), read.end(), [](const Status& s) { return s.has_value(); }))
    return model::read_message_list(text);
  if (compact) *compact = std::move(texts);
  std::vector<Message> out = std::move(pieces[0]);
  std::size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  out.reserve(total);
  for (std::size_t i = 1; i < parts; ++i) {
    std::move(pieces[i].begin(), pieces[i].end(), std::back_inserter(out));
    std::vector<Message>().swap(pieces[i]);
  }
  return out;
}

std::string write_messages_file(const std::vector<Message>& messages) {
  std::vector<std::size_t> starts;
  return write_messages_file(messages, starts);
}

std::string write_messages_file(const std::vector<Message>& messages, std::vector<std::size_t>& starts) {
  std::vector<std::size_t> bounds = equal_parts(messages);
  std::size_t parts = bounds.size() - 1;
  if (parts <= 1) return model::serialize_message_list_pretty(messages, 0, messages.size(), starts);
  std::vector<std::string> pieces(parts);
  std::vector<std::vector<std::size_t>> piece_starts(parts);
  std::size_t room = 0;
  for (const auto& m : messages) room += m.text.size() + m.text.size() / 16 + 160;
  run_parts(parts, [&](std::size_t i) {
    pieces[i] = model::serialize_message_list_pretty(messages, bounds[i], bounds[i + 1], piece_starts[i],
                                                     i == 0 ? room : 0);
  });
  // Each piece is "[" entries "\n]": the first keeps its "[", each other's
  // entries follow a comma (where its first entry then begins), and the
  // first piece's room takes them all, each let go once it is in.
  std::string out = std::move(pieces[0]);
  out.resize(out.size() - 2);
  starts = std::move(piece_starts[0]);
  for (std::size_t i = 1; i < parts; ++i) {
    out += ',';
    std::size_t base = out.size();
    out.append(pieces[i], 1, pieces[i].size() - 3);
    for (std::size_t k = 0; k < piece_starts[i].size(); ++k)
      starts.push_back(k == 0 ? base - 1 : base + piece_starts[i][k] - 1);
    std::string().swap(pieces[i]);
  }
  out += "\n]";
  return out;
}

std::string messages_json(const std::vector<Message>& messages) {
  std::vector<std::size_t> bounds = equal_parts(messages);
  std::size_t parts = bounds.size() - 1;
  if (parts <= 1) return model::serialize_message_list(messages);
  std::size_t room = 0;
  for (const auto& m : messages) room += m.text.size() + m.text.size() / 16 + 96;
  std::vector<std::string> pieces(parts);
  run_parts(parts, [&](std::size_t i) {
    pieces[i] = model::serialize_message_list(messages, bounds[i], bounds[i + 1], i == 0 ? room : 0);
  });
  return join_compact(pieces);
}

}  // namespace novra::turns
