// The record engine: one declarative field table per record, one generic
// reader and writer for all of them.
//
// HOW TO ADD A RECORD
// -------------------
// 1. In the record's header (keep it light: <string>, <optional>, <vector>,
//    <map>, <nlohmann/json_fwd.hpp>, "result.hpp"), declare the plain struct
//    with default member initializers that ARE the field defaults, the
//    table hook, and the named operations you need:
//
//      struct PillPos { double x = 0; double y = 0; };
//      template <class R> class RecordSpec;
//      const RecordSpec<PillPos>& spec_of(const PillPos*);   // found by ADL
//      std::string serialize_pill_pos(const PillPos&);
//      Result<PillPos> deserialize_pill_pos_value(const nlohmann::json&);
//
// 2. In the record's .cpp, include this header and write the table in
//    declaration order (= writer key order = array-form element order):
//
//      const RecordSpec<PillPos>& spec_of(const PillPos*) {
//        static const Field<PillPos> fields[] = {
//            field<&PillPos::x>("x", Read::required),
//            field<&PillPos::y>("y", Read::required),
//        };
//        static const RecordSpec<PillPos> table("PillPos", fields);
//        return table;
//      }
//      std::string serialize_pill_pos(const PillPos& p) { return write_text(p); }
//      Result<PillPos> deserialize_pill_pos_value(const nlohmann::json& v) {
//        return read_value<PillPos>(v);
//      }
//
//    RecordSpec's name gives the error texts "struct PillPos" and
//    "struct PillPos with 2 elements".
//
// FIELD RULES
//   Read::required   absent key: "missing field `k`" (first one in table
//                    order); array form: "invalid length i, expected …".
//   Read::defaulted  absent key or short array: the member keeps its default
//                    (its initializer; std::nullopt for an std::optional).
//   Read::optional   absent key: the default (unset); but in the array form
//                    the element must be present (as a required field).
//   Null is accepted exactly by the member's type: std::optional<T> (null =
//   unset) and nlohmann::json (holds null). Null for anything else is
//   "invalid type: null, expected …".
//
//   Write::always      always written (an unset optional as null)
//   Write::skip_unset  std::optional: left out when unset
//   Write::skip_empty  string / vector / map: left out when empty
//   Write::only_true   bool: left out when false
//   .omit_when(fn)     any other condition: fn(record) true = left out
//   .with_alias("k2")  a second key that reads into the same field
//
// MEMBER TYPES (Codec<T> below; add a specialization for a new kind)
//   std::string, bool, std::uint16_t, std::uint32_t, std::uint64_t,
//   std::int64_t, double, std::optional<T>, std::vector<T>,
//   std::map<std::string, T>, nlohmann::json (free value), and any record
//   with a spec_of() (read from an object or an array, written as object).
//
// GENERIC OPERATIONS (named wrappers are one line each)
//   write_text(r, Style)         compact or indented text of one record
//   write_list_text(v, Style)    an array of records (optionally with room reserved)
//   write_record(JsonWriter&, r) append to a writer (nesting, custom output)
//   write_fields(JsonWriter&, r) the entries only, to extend a record by
//                                further keys (serialize_bridge_<record>)
//   to_api(r)                    free JSON object (keys sorted) for the phone API
//   read_text<R>(text)           whole text: object or array form, then only
//                                whitespace ("trailing characters")
//   read_list_text<R>(text)      whole text holding an array of records
//   read_value<R>(json)          command argument: object, array, else
//                                "invalid type: …, expected struct R"
//   read_value_map<R>(json)      object value only
//   read_value_seq<R>(json)      array value only; too long: "invalid length
//                                n, expected fewer elements in array"
//   read_list_value<R>(json)     array of records (elements object or array)
//   read_record(JsonReader&, r)  from a reader positioned at a value (nesting)
//
// Errors from text carry " at line L column C"; errors from values don't.
// Writers never fail. Nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/json_reader.hpp"
#include "model/json_writer.hpp"
#include "model/read_errors.hpp"
#include "result.hpp"

namespace novra::model {

enum class Read : std::uint8_t { required, defaulted, optional };
enum class Write : std::uint8_t { always, skip_unset, skip_empty, only_true };

template <class R>
struct Field {
  std::string_view key;
  std::string_view alias;  // empty: none
  Read read = Read::required;
  Status (*from_text)(R&, JsonReader&) = nullptr;
  Status (*from_value)(R&, const nlohmann::json&) = nullptr;
  void (*to_text)(const R&, JsonWriter&) = nullptr;
  nlohmann::json (*to_api)(const R&) = nullptr;
  bool (*omit)(const R&) = nullptr;  // true: the key is left out

  Field with_alias(std::string_view a) const {
    Field f = *this;
    f.alias = a;
    return f;
  }
  Field omit_when(bool (*pred)(const R&)) const {
    Field f = *this;
    f.omit = pred;
    return f;
  }
};

template <class R>
class RecordSpec {
 public:
  // `name` is the bare record name ("Agent"); fields must outlive the table
  // (a static array next to it).
  RecordSpec(std::string_view name, std::span<const Field<R>> fields)
      : struct_name_("struct " + std::string(name)),
        seq_name_(struct_name_ + " with " + std::to_string(fields.size()) + " elements"),
        fields_(fields) {
    // Duplicate detection keeps one bit per field in a 64-bit word.
    if (fields.size() > 64) std::abort();
  }

  const std::string& struct_name() const { return struct_name_; }  // "struct Agent"
  const std::string& seq_name() const { return seq_name_; }  // "struct Agent with 14 elements"
  std::span<const Field<R>> fields() const { return fields_; }

  // The field that reads `key` (main key or alias), or -1: skipped.
  int index_of(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const Field<R>& f = fields_[i];
      if (f.key == key || (!f.alias.empty() && f.alias == key)) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  std::string struct_name_;
  std::string seq_name_;
  std::span<const Field<R>> fields_;
};

template <class T>
concept Record = requires(const T* p) {
  { spec_of(p) };
};

template <class R>
const RecordSpec<R>& plan() {
  return spec_of(static_cast<const R*>(nullptr));
}

// The field number of a key (main key or alias), or nothing: skipped.
template <Record R>
std::optional<std::size_t> field_index(std::string_view key) {
  int i = plan<R>().index_of(key);
  if (i < 0) return std::nullopt;
  return static_cast<std::size_t>(i);
}

template <class T>
struct Codec;  // specialised per member type below

// ---- records ----

template <Record R>
Status read_object(JsonReader& rd, R& out) {
  const RecordSpec<R>& s = plan<R>();
  auto fields = s.fields();
  TRY_STATUS(rd.begin_object());
  std::uint64_t seen = 0;
  bool first = true;
  std::string scratch;
  while (TRY(rd.object_next(first))) {
    std::string_view k;
    TRY_STATUS(rd.string_view(k, scratch));
    int idx = s.index_of(k);
    if (idx >= 0 && ((seen >> idx) & 1))
      return fail(rd.error_here(errors::duplicate_field(fields[idx].key)));
    TRY_STATUS(rd.colon());
    if (idx < 0) {
      TRY_STATUS(rd.skip_value());
      continue;
    }
    seen |= std::uint64_t{1} << idx;
    TRY_STATUS(fields[idx].from_text(out, rd));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].read == Read::required && !((seen >> i) & 1))
      return fail(rd.error_here(errors::missing_field(fields[i].key)));
  }
  return {};
}

template <Record R>
Status read_array(JsonReader& rd, R& out) {
  const RecordSpec<R>& s = plan<R>();
  auto fields = s.fields();
  TRY_STATUS(rd.begin_array());
  bool first = true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!TRY(rd.array_next(first))) {
      for (std::size_t j = i; j < fields.size(); ++j) {
        if (fields[j].read != Read::defaulted)
          return fail(rd.error_here(errors::invalid_length(j, s.seq_name())));
      }
      return {};
    }
    TRY_STATUS(fields[i].from_text(out, rd));
  }
  return rd.array_end();
}

// Reads a record in object or array form from the value at the cursor.
template <Record R>
Status read_record(JsonReader& rd, R& out) {
  switch (rd.peek()) {
    case Token::object: return read_object(rd, out);
    case Token::array: return read_array(rd, out);
    default: return fail(rd.invalid_type(plan<R>().struct_name()));
  }
}

template <Record R>
Status read_value_map_into(const nlohmann::json& v, R& out) {
  const RecordSpec<R>& s = plan<R>();
  auto fields = s.fields();
  std::uint64_t seen = 0;
  for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
    int idx = s.index_of(k);
    if (idx < 0) continue;
    // Only a key and its alias can meet here: a value object holds each
    // key once.
    if ((seen >> idx) & 1) return fail(errors::duplicate_field(fields[idx].key));
    seen |= std::uint64_t{1} << idx;
    TRY_STATUS(fields[idx].from_value(out, e));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].read == Read::required && !((seen >> i) & 1))
      return fail(errors::missing_field(fields[i].key));
  }
  return {};
}

template <Record R>
Status read_value_seq_into(const nlohmann::json& v, R& out) {
  const RecordSpec<R>& s = plan<R>();
  auto fields = s.fields();
  const auto& arr = v.get_ref<const nlohmann::json::array_t&>();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i >= arr.size()) {
      for (std::size_t j = i; j < fields.size(); ++j) {
        if (fields[j].read != Read::defaulted)
          return fail(errors::invalid_length(j, s.seq_name()));
      }
      return {};
    }
    TRY_STATUS(fields[i].from_value(out, arr[i]));
  }
  if (arr.size() > fields.size()) return fail(errors::invalid_length(arr.size(), errors::fewer_elements));
  return {};
}

template <Record R>
Status read_value_into(const nlohmann::json& v, R& out) {
  if (v.is_object()) return read_value_map_into(v, out);
  if (v.is_array()) return read_value_seq_into(v, out);
  return fail(errors::invalid_type(errors::found_value(v), plan<R>().struct_name()));
}

// The record's entries without the braces, for writers that extend a
// record with further keys (open the object, write_fields, add keys, close).
template <Record R>
void write_fields(JsonWriter& w, const R& r) {
  for (const Field<R>& f : plan<R>().fields()) {
    if (f.omit && f.omit(r)) continue;
    w.key(f.key);
    f.to_text(r, w);
  }
}

template <Record R>
void write_record(JsonWriter& w, const R& r) {
  w.begin_object();
  write_fields(w, r);
  w.end_object();
}

template <Record R>
nlohmann::json to_api(const R& r) {
  nlohmann::json o = nlohmann::json::object();
  auto& obj = o.get_ref<nlohmann::json::object_t&>();
  for (const Field<R>& f : plan<R>().fields()) {
    if (f.omit && f.omit(r)) continue;
    obj.insert_or_assign(std::string(f.key), f.to_api(r));
  }
  return o;
}

// ---- codecs of member types ----

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = errors::a_string;
  static Status read(JsonReader& rd, std::string& out) {
    if (rd.peek() != Token::string) return fail(rd.invalid_type(expected));
    return rd.string(out);
  }
  static Status read(const nlohmann::json& v, std::string& out) {
    if (!v.is_string()) return fail(errors::invalid_type(errors::found_value(v), expected));
    out = v.get_ref<const std::string&>();
    return {};
  }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
  static nlohmann::json api(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = errors::a_boolean;
  static Status read(JsonReader& rd, bool& out) {
    if (rd.peek() != Token::boolean) return fail(rd.invalid_type(expected));
    return rd.boolean(out);
  }
  static Status read(const nlohmann::json& v, bool& out) {
    if (!v.is_boolean()) return fail(errors::invalid_type(errors::found_value(v), expected));
    out = v.get<bool>();
    return {};
  }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
  static nlohmann::json api(bool v) { return v; }
};

namespace detail {
template <class I> constexpr std::string_view int_name();
template <> constexpr std::string_view int_name<std::uint16_t>() { return "u16"; }
template <> constexpr std::string_view int_name<std::uint32_t>() { return "u32"; }
template <> constexpr std::string_view int_name<std::uint64_t>() { return "u64"; }
template <> constexpr std::string_view int_name<std::int64_t>() { return "i64"; }
}  // namespace detail

template <class I>
  requires(std::is_same_v<I, std::uint16_t> || std::is_same_v<I, std::uint32_t> ||
           std::is_same_v<I, std::uint64_t> || std::is_same_v<I, std::int64_t>)
struct Codec<I> {
  static constexpr std::string_view expected = detail::int_name<I>();
  // Range check of an integer given as u64 or i64; false: out of range.
  static bool fits_u(std::uint64_t u) {
    return u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max());
  }
  static bool fits_i(std::int64_t i) {
    return std::is_signed_v<I> || i >= 0;  // an i64 always fits an i64 target
  }
  static Status read(JsonReader& rd, I& out) {
    if (rd.peek() != Token::number) return fail(rd.invalid_type(expected));
    Number n;
    TRY_STATUS(rd.number(n));
    if (n.kind == Number::f64)
      return fail(rd.error_here(errors::invalid_type(errors::found_float(n.d), expected)));
    if (n.kind == Number::u64) {
      if (!fits_u(n.u)) return fail(rd.invalid_value(n, expected));
      out = static_cast<I>(n.u);
    } else {
      if (!fits_i(n.i)) return fail(rd.invalid_value(n, expected));
      out = static_cast<I>(n.i);
    }
    return {};
  }
  static Status read(const nlohmann::json& v, I& out) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (!fits_u(u)) return fail(errors::invalid_value(errors::found_integer(u), expected));
      out = static_cast<I>(u);
      return {};
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if (i >= 0) {
        if (!fits_u(static_cast<std::uint64_t>(i)))
          return fail(errors::invalid_value(errors::found_integer(i), expected));
      } else if (!fits_i(i)) {
        return fail(errors::invalid_value(errors::found_integer(i), expected));
      }
      out = static_cast<I>(i);
      return {};
    }
    return fail(errors::invalid_type(errors::found_value(v), expected));
  }
  static void write(JsonWriter& w, I v) {
    if constexpr (std::is_signed_v<I>) w.number(static_cast<std::int64_t>(v));
    else w.number(static_cast<std::uint64_t>(v));
  }
  static nlohmann::json api(I v) { return v; }
};

template <>
struct Codec<double> {
  static constexpr std::string_view expected = "f64";
  static Status read(JsonReader& rd, double& out) {
    if (rd.peek() != Token::number) return fail(rd.invalid_type(expected));
    Number n;
    TRY_STATUS(rd.number(n));
    out = n.kind == Number::f64   ? n.d
          : n.kind == Number::u64 ? static_cast<double>(n.u)
                                  : static_cast<double>(n.i);
    return {};
  }
  static Status read(const nlohmann::json& v, double& out) {
    if (!v.is_number()) return fail(errors::invalid_type(errors::found_value(v), expected));
    out = v.get<double>();
    return {};
  }
  static void write(JsonWriter& w, double v) { w.number(v); }
  static nlohmann::json api(double v) { return v; }
};

template <>
struct Codec<nlohmann::json> {
  static constexpr std::string_view expected = "any value";
  static Status read(JsonReader& rd, nlohmann::json& out) { return rd.free_value(out); }
  static Status read(const nlohmann::json& v, nlohmann::json& out) {
    out = v;
    return {};
  }
  static void write(JsonWriter& w, const nlohmann::json& v) { w.value(v); }
  static nlohmann::json api(const nlohmann::json& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status read(JsonReader& rd, std::optional<T>& out) {
    if (rd.peek() == Token::null) {
      out.reset();
      return rd.null();
    }
    return Codec<T>::read(rd, out.emplace());
  }
  static Status read(const nlohmann::json& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    return Codec<T>::read(v, out.emplace());
  }
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
  static nlohmann::json api(const std::optional<T>& v) {
    return v ? Codec<T>::api(*v) : nlohmann::json(nullptr);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expected = errors::a_sequence;
  static Status read(JsonReader& rd, std::vector<T>& out) {
    if (rd.peek() != Token::array) return fail(rd.invalid_type(expected));
    TRY_STATUS(rd.begin_array());
    out.clear();
    bool first = true;
    while (TRY(rd.array_next(first))) TRY_STATUS(Codec<T>::read(rd, out.emplace_back()));
    return {};
  }
  static Status read(const nlohmann::json& v, std::vector<T>& out) {
    if (!v.is_array()) return fail(errors::invalid_type(errors::found_value(v), expected));
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v) TRY_STATUS(Codec<T>::read(e, out.emplace_back()));
    return {};
  }
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  static nlohmann::json api(const std::vector<T>& v) {
    nlohmann::json a = nlohmann::json::array();
    for (const T& e : v) a.push_back(Codec<T>::api(e));
    return a;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view expected = errors::a_map;
  static Status read(JsonReader& rd, std::map<std::string, T>& out) {
    if (rd.peek() != Token::object) return fail(rd.invalid_type(expected));
    TRY_STATUS(rd.begin_object());
    out.clear();
    bool first = true;
    std::string scratch;
    while (TRY(rd.object_next(first, false))) {
      std::string_view k;
      TRY_STATUS(rd.key(k, scratch));
      T value{};
      TRY_STATUS(Codec<T>::read(rd, value));
      out.insert_or_assign(std::string(k), std::move(value));  // last one wins
    }
    return {};
  }
  static Status read(const nlohmann::json& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return fail(errors::invalid_type(errors::found_value(v), expected));
    out.clear();
    for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
      T value{};
      TRY_STATUS(Codec<T>::read(e, value));
      out.insert_or_assign(k, std::move(value));
    }
    return {};
  }
  static void write(JsonWriter& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
  static nlohmann::json api(const std::map<std::string, T>& v) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, e] : v) o[k] = Codec<T>::api(e);
    return o;
  }
};

template <Record R>
struct Codec<R> {
  static Status read(JsonReader& rd, R& out) { return read_record(rd, out); }
  static Status read(const nlohmann::json& v, R& out) { return read_value_into(v, out); }
  static void write(JsonWriter& w, const R& v) { write_record(w, v); }
  static nlohmann::json api(const R& v) { return to_api(v); }
};

// ---- field construction ----

namespace detail {
template <auto M>
struct member;
template <class R, class T, T R::*M>
struct member<M> {
  using record = R;
  using type = T;
};

template <auto M>
Status from_text(typename member<M>::record& r, JsonReader& rd) {
  return Codec<typename member<M>::type>::read(rd, r.*M);
}
template <auto M>
Status from_value(typename member<M>::record& r, const nlohmann::json& v) {
  return Codec<typename member<M>::type>::read(v, r.*M);
}
template <auto M>
void to_text(const typename member<M>::record& r, JsonWriter& w) {
  Codec<typename member<M>::type>::write(w, r.*M);
}
template <auto M>
nlohmann::json to_api_value(const typename member<M>::record& r) {
  return Codec<typename member<M>::type>::api(r.*M);
}
template <auto M>
bool is_unset(const typename member<M>::record& r) {
  return !(r.*M).has_value();
}
template <auto M>
bool is_empty(const typename member<M>::record& r) {
  return (r.*M).empty();
}
template <auto M>
bool is_false(const typename member<M>::record& r) {
  return !(r.*M);
}
}  // namespace detail

// One row of a field table: the member, its JSON key and its rules.
template <auto M>
Field<typename detail::member<M>::record> field(std::string_view key, Read read,
                                                Write write = Write::always) {
  using R = typename detail::member<M>::record;
  using T = typename detail::member<M>::type;
  Field<R> f;
  f.key = key;
  f.read = read;
  f.from_text = &detail::from_text<M>;
  f.from_value = &detail::from_value<M>;
  f.to_text = &detail::to_text<M>;
  f.to_api = &detail::to_api_value<M>;
  switch (write) {
    case Write::always:
      break;
    case Write::skip_unset:
      if constexpr (requires(const T& t) { t.has_value(); }) f.omit = &detail::is_unset<M>;
      break;
    case Write::skip_empty:
      if constexpr (requires(const T& t) { t.empty(); }) f.omit = &detail::is_empty<M>;
      break;
    case Write::only_true:
      if constexpr (std::is_same_v<T, bool>) f.omit = &detail::is_false<M>;
      break;
  }
  return f;
}

// ---- whole texts and values ----

template <Record R>
std::string write_text(const R& r, Style style = Style::compact) {
  std::string out;
  JsonWriter w(out, style);
  write_record(w, r);
  return out;
}

// `reserve`: room to take at once (an estimate of the text's size), so a
// large text is not grown, and copied, step by step.
template <Record R>
std::string write_list_text(const std::vector<R>& list, Style style = Style::compact, std::size_t reserve = 0) {
  std::string out;
  out.reserve(reserve);
  JsonWriter w(out, style);
  Codec<std::vector<R>>::write(w, list);
  return out;
}

template <Record R>
Result<R> read_text(std::string_view text) {
  JsonReader rd(text);
  R out{};
  TRY_STATUS(read_record(rd, out));
  TRY_STATUS(rd.finish());
  return out;
}

template <Record R>
Result<std::vector<R>> read_list_text(std::string_view text) {
  JsonReader rd(text);
  std::vector<R> out;
  TRY_STATUS(Codec<std::vector<R>>::read(rd, out));
  TRY_STATUS(rd.finish());
  return out;
}

template <Record R>
Result<R> read_value(const nlohmann::json& v) {
  R out{};
  TRY_STATUS(read_value_into(v, out));
  return out;
}

template <Record R>
Result<R> read_value_map(const nlohmann::json& v) {
  if (!v.is_object())
    return fail(errors::invalid_type(errors::found_value(v), plan<R>().struct_name()));
  R out{};
  TRY_STATUS(read_value_map_into(v, out));
  return out;
}

template <Record R>
Result<R> read_value_seq(const nlohmann::json& v) {
  if (!v.is_array())
    return fail(errors::invalid_type(errors::found_value(v), plan<R>().struct_name()));
  R out{};
  TRY_STATUS(read_value_seq_into(v, out));
  return out;
}

template <Record R>
Result<std::vector<R>> read_list_value(const nlohmann::json& v) {
  std::vector<R> out;
  TRY_STATUS(Codec<std::vector<R>>::read(v, out));
  return out;
}

}  // namespace novra::model
