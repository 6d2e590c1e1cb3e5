// Argument binding: how a command's parameters are read from the call's JSON
// object, by key, in parameter order, with the error texts the front end
// sees. A command body is a plain function; the types of its parameters say
// how each argument is read:
//
//   Text (std::string)            a JSON string
//   OptText                       a string; missing or null is absent
//   bool                          true or false only
//   double                        any JSON number
//   std::uint16_t / uint32_t / uint64_t   an integer in range
//   OptI64                        an integer in the i64 range; missing/null absent
//   Json                          any JSON value, null included
//   OptJson                       any JSON value; missing or null is absent
//   Texts                         an array of strings
//   std::vector<T>, std::optional<T>  as T, in an array / optional
//   a record (see RecordArg)      read by the record's own reader
//   App (platform::Shell&)        the application handle, never from JSON
//   const Request&                the whole request (body bytes and headers)
//
// Only the first failing parameter is reported; later ones are not read.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/call.hpp"
#include "platform/shell.hpp"
#include "result.hpp"

namespace novra::commands {

using Json = nlohmann::json;
using Text = std::string;
using OptText = std::optional<std::string>;
using OptI64 = std::optional<std::int64_t>;
using OptJson = std::optional<Json>;
using Texts = std::vector<std::string>;
using App = platform::Shell&;

// A command's success value: compact JSON text, as answered.
struct JsonText {
  std::string text;
};
using Reply = Result<JsonText>;

// Compact JSON text of a free value. Invalid UTF-8 in strings is replaced,
// never thrown on.
std::string compact(const Json& value);
inline JsonText json_text(const Json& value) { return {compact(value)}; }
inline JsonText json_null() { return {"null"}; }

// The text a command answered while its body was not part of a build; the
// window still reads it from an older program as a command it lacks.
extern const char* const kNotAvailableText;

// ---- what was found, as the error details write it ----
std::string describe_found(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);

// ---- per-type readers ----
// ArgType<T>::read turns one present, non-absent JSON value into T or gives
// the detail text; `word` names the type in the command table's descriptors.
template <class T, class = void>
struct ArgType;

template <>
struct ArgType<std::string> {
  static constexpr std::string_view word = "text";
  static Result<std::string> read(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct ArgType<bool> {
  static constexpr std::string_view word = "boolean";
  static Result<bool> read(const Json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <>
struct ArgType<double> {
  static constexpr std::string_view word = "f64";
  static Result<double> read(const Json& v) {
    if (!v.is_number()) return fail(invalid_type(v, "f64"));
    return v.get<double>();
  }
};

// Integers: a JSON number with a fraction (or any float form) is a type
// error; an integer outside the range is a value error.
template <class I>
struct IntegerArg {
  static Result<I> read_as(const Json& v, std::string_view word) {
    if (!v.is_number_integer()) return fail(invalid_type(v, word));
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return fail(invalid_value(v, word));
      return static_cast<I>(u);
    }
    auto s = v.get<std::int64_t>();
    if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
        (s > 0 && static_cast<std::uint64_t>(s) >
                      static_cast<std::uint64_t>(std::numeric_limits<I>::max())))
      return fail(invalid_value(v, word));
    return static_cast<I>(s);
  }
};

template <>
struct ArgType<std::uint16_t> {
  static constexpr std::string_view word = "u16";
  static Result<std::uint16_t> read(const Json& v) { return IntegerArg<std::uint16_t>::read_as(v, word); }
};
template <>
struct ArgType<std::uint32_t> {
  static constexpr std::string_view word = "u32";
  static Result<std::uint32_t> read(const Json& v) { return IntegerArg<std::uint32_t>::read_as(v, word); }
};
template <>
struct ArgType<std::uint64_t> {
  static constexpr std::string_view word = "usize";
  static Result<std::uint64_t> read(const Json& v) { return IntegerArg<std::uint64_t>::read_as(v, word); }
};
template <>
struct ArgType<std::int64_t> {
  static constexpr std::string_view word = "i64";
  static Result<std::int64_t> read(const Json& v) { return IntegerArg<std::int64_t>::read_as(v, word); }
};

template <>
struct ArgType<Json> {
  static constexpr std::string_view word = "json";
  static Result<Json> read(const Json& v) { return v; }
};

template <class T>
struct ArgType<std::vector<T>> {
  static constexpr std::string_view word = "list";
  static Result<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) out.push_back(TRY(ArgType<T>::read(element)));
    return out;
  }
};

// A record argument: T names a record type with a `RecordArg` trait giving
// its name and its reader (the model's strict reader). Records are read from
// an object by field names or from an array of the field values; anything
// else is a type error naming "struct <Name>".
template <class T>
struct RecordArg;  // { static constexpr std::string_view name; static Result<T> read(const Json&); }

template <class T>
struct ArgType<T, std::void_t<decltype(RecordArg<T>::name)>> {
  static constexpr std::string_view word = RecordArg<T>::name;
  static Result<T> read(const Json& v) {
    if (!v.is_object() && !v.is_array())
      return fail(invalid_type(v, std::string("struct ") + std::string(RecordArg<T>::name)));
    return RecordArg<T>::read(v);
  }
};

// A record whose reader is not in this build yet: its JSON is checked for the
// record's shape (object or array) and handed over unread.
template <std::size_t N>
struct FixedName {
  char text[N]{};
  constexpr FixedName(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <FixedName Name>
struct UnreadRecord {
  Json value;
};

template <FixedName Name>
struct RecordArg<UnreadRecord<Name>> {
  static constexpr std::string_view name = Name.view();
  static Result<UnreadRecord<Name>> read(const Json& v) { return UnreadRecord<Name>{v}; }
};

// ---- parameters ----
enum class ParamKind { Keyed, App, Request };

struct ParamInfo {
  ParamKind kind = ParamKind::Keyed;
  std::string key;          // empty for App and Request
  std::string type;         // "text", "optional text", "u32", "struct Agent" ...
  bool optional = false;    // missing or null key is absent
};

// Where one call's arguments come from.
struct CallContext {
  std::string_view command;
  const Json* args = nullptr;      // the argument body when it is JSON
  const std::string* bytes = nullptr;  // the argument body when it is raw bytes
  const Headers* headers = nullptr;
  platform::Shell* shell = nullptr;
  std::string_view window;
};

std::string args_error(std::string_view key, std::string_view command, std::string_view detail);
// The value under `key`, or null when the body has no such key (or no keys).
const Json* find_key(const CallContext& ctx, std::string_view key);

// How a type is named in the command table's descriptors.
template <class T>
struct TypeName {
  static std::string get() {
    if constexpr (requires { RecordArg<T>::name; })
      return "struct " + std::string(RecordArg<T>::name);
    else
      return std::string(ArgType<T>::word);
  }
};
template <class E>
struct TypeName<std::vector<E>> {
  static std::string get() { return "list of " + TypeName<E>::get(); }
};

template <class T>
struct Param {
  static constexpr ParamKind kind = ParamKind::Keyed;
  static constexpr bool optional = false;
  using Value = T;
  static std::string type() { return TypeName<T>::get(); }
  static Result<T> read(const CallContext& ctx, std::string_view key) {
    if (ctx.bytes)
      return fail(args_error(key, ctx.command,
                             "command " + std::string(ctx.command) + " expected a value for key " +
                                 std::string(key) + " but the IPC call used a bytes payload"));
    const Json* v = find_key(ctx, key);
    if (!v)
      return fail(args_error(key, ctx.command,
                             "command " + std::string(ctx.command) + " missing required key " +
                                 std::string(key)));
    auto r = ArgType<T>::read(*v);
    if (!r) return fail(args_error(key, ctx.command, r.error()));
    return r;
  }
};

template <class T>
struct Param<std::optional<T>> {
  static constexpr ParamKind kind = ParamKind::Keyed;
  static constexpr bool optional = true;
  using Value = std::optional<T>;
  static std::string type() { return "optional " + Param<T>::type(); }
  static Result<std::optional<T>> read(const CallContext& ctx, std::string_view key) {
    if (ctx.bytes) return fail(Param<T>::read(ctx, key).error());  // a bytes payload has no keys
    const Json* v = find_key(ctx, key);
    if (!v || v->is_null()) return std::optional<T>();
    auto r = ArgType<T>::read(*v);
    if (!r) return fail(args_error(key, ctx.command, r.error()));
    return std::optional<T>(std::move(*r));
  }
};

template <>
struct Param<platform::Shell&> {
  static constexpr ParamKind kind = ParamKind::App;
  static constexpr bool optional = false;
  using Value = platform::Shell*;
  static std::string type() { return "app"; }
  static Result<platform::Shell*> read(const CallContext& ctx, std::string_view) { return ctx.shell; }
};

template <>
struct Param<const Request&> {
  static constexpr ParamKind kind = ParamKind::Request;
  static constexpr bool optional = false;
  using Value = Request;
  static std::string type() { return "request"; }
  static Result<Request> read(const CallContext& ctx, std::string_view) {
    Request request;
    request.json = ctx.bytes ? nullptr : ctx.args;
    request.bytes = ctx.bytes;
    request.headers = ctx.headers;
    return request;
  }
};

template <class P>
using ParamOf = Param<std::conditional_t<std::is_same_v<P, platform::Shell&> || std::is_same_v<P, const Request&>,
                                         P, std::remove_cvref_t<P>>>;

template <class V>
decltype(auto) unwrap_slot(V& v) {
  if constexpr (std::is_same_v<V, platform::Shell*>)
    return *v;
  else
    return std::move(v);
}

// ---- converting a body's result into an answer ----
// Records answer through their own writers: specialise ResultWriter<T> with
// `static std::string write(const T&)` giving the compact JSON text.
template <class T>
struct ResultWriter;

template <class T>
  requires requires(const T& v) { ResultWriter<T>::write(v); }
Reply to_reply(const T& v) {
  return JsonText{ResultWriter<T>::write(v)};
}

inline Reply to_reply(Reply r) { return r; }
inline Reply to_reply(JsonText t) { return t; }
inline Reply to_reply(const Status& s) {
  if (!s) return fail(s.error());
  return json_null();
}
inline Reply to_reply(const Json& j) { return json_text(j); }
template <class T>
Reply to_reply(Result<T> r) {
  if (!r) return fail(std::move(r).error());
  return to_reply(std::move(*r));
}
template <class T>
  requires(std::is_arithmetic_v<T> || std::is_convertible_v<T, std::string_view> ||
           std::is_same_v<T, Texts>)
Reply to_reply(const T& v) {
  return json_text(Json(v));
}

// ---- function signatures ----
template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
  using Args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> {
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Args = std::tuple<A...>;
};

using Invoker = std::function<Reply(const CallContext&)>;

// Reads the arguments of `body` by `keys` (one per keyed parameter, in
// order) and calls it. Gives the argument error or the body's answer.
template <class F, class... A>
Invoker make_invoker(F body, const std::vector<std::string>& keys, std::tuple<A...>*) {
  return [body = std::move(body), keys](const CallContext& ctx) -> Reply {
    std::tuple<std::optional<typename ParamOf<A>::Value>...> slots;
    std::string error;
    std::size_t next_key = 0;
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if (!ok) return;
            using P = ParamOf<std::tuple_element_t<I, std::tuple<A...>>>;
            std::string_view key;
            if constexpr (P::kind == ParamKind::Keyed) key = keys[next_key++];
            auto r = P::read(ctx, key);
            if (!r) {
              ok = false;
              error = std::move(r).error();
              return;
            }
            std::get<I>(slots).emplace(std::move(*r));
          }(),
          ...);
    }(std::index_sequence_for<A...>{});
    if (!ok) return fail(std::move(error));
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> Reply {
      return to_reply(body(unwrap_slot(*std::get<I>(slots))...));
    }(std::index_sequence_for<A...>{});
  };
}

template <class... A>
std::vector<ParamInfo> describe_params(const std::vector<std::string>& keys, std::tuple<A...>*) {
  std::vector<ParamInfo> out;
  [[maybe_unused]] std::size_t next_key = 0;  // unread when no parameter is keyed
  (
      [&] {
        using P = ParamOf<A>;
        ParamInfo info;
        info.kind = P::kind;
        info.type = P::type();
        info.optional = P::optional;
        if constexpr (P::kind == ParamKind::Keyed) {
          if (next_key < keys.size()) info.key = keys[next_key];
          ++next_key;
        }
        out.push_back(std::move(info));
      }(),
      ...);
  return out;
}

}  // namespace novra::commands
