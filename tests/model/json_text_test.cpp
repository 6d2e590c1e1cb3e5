// The shared JSON layer: the writer's byte layout and the strict reader's
// syntax errors, positions and limits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "model/json_reader.hpp"
#include "model/json_writer.hpp"
#include "model/utf8.hpp"

namespace novra::model {
namespace {

using nlohmann::json;

// ---- writer ----

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  std::string s = "q\"b\\t\tc\x01 z/\x7f\x1f\b\f\n\rпривет😀";
  EXPECT_EQ(write_json(json(s)),
            "\"q\\\"b\\\\t\\tc\\u0001 z/\x7f\\u001f\\b\\f\\n\\rпривет😀\"");
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacter) {
  // Each case pairs raw bytes with the exact output. The expected counts of U+FFFD (EF BF BD) show
  // the grouping: a cut lead byte with its valid continuations is one replacement, but overlong,
  // surrogate and above-U+10FFFF forms give one per byte. For example, C0 AF gives two, ED A0 80
  // gives three and F4 90 80 80 gives four.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                         // truncated two-byte form
      {"\xE2\x82", "\xEF\xBF\xBD"},                     // truncated three-byte form: one U+FFFD
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"ok\xF0\x9F\x98\x80", "ok\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    // A new buffer for each case, so the comparison sees only this case's output.
    std::string out;
    append_escaped(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// Long texts are looked at many bytes at a time: a byte that needs care must
// be found wherever it stands, also where a character crosses from one step
// to the next. The writer's output and the reader's result and error are
// held against a reading one character at a time.
TEST(JsonText, EveryPositionOfALongTextIsLookedAt) {
  auto reference_escape = [](std::string_view s) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
      unsigned char c = p[i];
      if (c >= 0x80) {
        utf8::Step step = utf8::decode(p + i, s.size() - i);
        // An invalid step of any length yields a single U+FFFD. The number of replacements
        // therefore follows the step lengths utf8::decode returns, which is how C0 AF gives two.
        out += step.valid ? std::string(s.substr(i, step.length)) : std::string("\xEF\xBF\xBD");
        // The loop advances only because each step covers at least one byte.
        i += step.length;
        continue;
      }
      if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
      else if (c == '\n') out += "\\n";
      else if (c < 0x20) out += "\\u00" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
      else out += static_cast<char>(c);
      ++i;
    }
    return out;
  };
  // The first byte of an invalid sequence, or npos.
  auto first_invalid = [](std::string_view s) {
    // The walk moves by whole characters, so continuation bytes of a valid sequence are never
    // judged alone. The result is the offset of the first invalid step's first byte.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
      if (p[i] < 0x80) {
        ++i;
        continue;
      }
      utf8::Step step = utf8::decode(p + i, s.size() - i);
      if (!step.valid) return i;
      i += step.length;
    }
    return std::string_view::npos;
  };
  // These are plain ASCII, a run of two-byte Cyrillic, and a mix. Inserting at an odd byte offset
  // of the Cyrillic splits a ж, so even a valid special can be flanked by invalid bytes, which
  // both branches below must handle.
  const std::string backgrounds[] = {
      "plain ascii words of a message, long enough for several steps",
      "жжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжж",
      "ж a жж b жжж c жжжж d жжжжж e ж f жж g жжж",
  };
  // The first group is valid UTF-8, some of it needing escapes. The rest are invalid forms: stray
  // and cut leads, overlong, surrogate and out of range.
  const std::string specials[] = {
      "\"", "\\", "\n", "\x01", "\x7f", "ж", "—", "😀", "«",              // fine, some escaped
      "\xff", "\x80", "\xC3", "\xC0\xAF", "\xC1\xBF", "\xE2\x82", "\xED\xA0\x80",  // invalid
      "\xF4\x90\x80\x80", "\xDF",
  };
  for (const auto& bg : backgrounds) {
    for (const auto& special : specials) {
      // Insertion points run from 0 up to 40 bytes or the background's length, whichever is
      // smaller. When at equals the size, the special is appended at the end.
      for (std::size_t at = 0; at <= 40 && at <= bg.size(); ++at) {
        std::string s = bg.substr(0, at) + special + bg.substr(at);
        std::string escaped;
        append_escaped(escaped, s);
        // ASSERT ends the test at the first mismatching position instead of reporting every later
        // one.
        ASSERT_EQ(escaped, reference_escape(s)) << "at " << at;

        std::string out;
        // For valid text, the writer and reader must round-trip: the escaped text in quotes reads
        // back to exactly s.
        if (first_invalid(s) == std::string_view::npos) {
          std::string text = "\"" + escaped + "\"";
          JsonReader rd(text);
          // JsonReader::string reads one quoted string into out. Its result converts to bool and
          // carries error() on failure.
          auto read = rd.string(out);
          ASSERT_TRUE(read) << "at " << at << ": " << read.error();
          EXPECT_EQ(out, s) << "at " << at;
        } else {
          // Raw bytes in the quotes: the invalid one is named by its column.
          std::string text = "\"" + s + "\"";
          JsonReader rd(text);
          auto r = rd.string(out);
          ASSERT_FALSE(r) << "at " << at;
          // The set is newline and 0x01, the only controls among the specials. When nothing is
          // found, npos compares greater than any offset, so absence yields false.
          bool has_control = s.find_first_of(std::string("\n\x01", 2)) < first_invalid(s);
          // A quote or backslash before the invalid byte would end the string or start an escape,
          // producing some other error.
          bool has_escape = s.find_first_of("\"\\") < first_invalid(s);
          // The expected column is the byte offset plus 2: one for the opening quote and one
          // because columns count from 1. A lone 0xff at offset 0 gives column 2, as in the syntax
          // table below.
          if (!has_control && !has_escape)
            EXPECT_EQ(r.error(), "invalid unicode code point at line 1 column " +
                                     std::to_string(first_invalid(s) + 2))
                << "at " << at;
        }
      }
    }
  }
}

TEST(JsonWriter, FloatsTakeTheShortestRoundTripLayout) {
  // These layouts keep ".0" on integral values. Fixed notation covers 0.00001 up to 1e15, and
  // exponent form covers 1e16 and 1e-6 and beyond. Exponents have no "+" and no leading zeros, and
  // NaN and the infinities become null.
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},          {0.0, "0.0"},         {-0.0, "-0.0"},
      {1.5, "1.5"},          {0.1, "0.1"},         {-3.25, "-3.25"},
      {1e21, "1e21"},        {1.5e-7, "1.5e-7"},   {1e16, "1e16"},
      {1e15, "1000000000000000.0"},                {120.0, "120.0"},
      {0.0001, "0.0001"},    {0.00001, "0.00001"}, {1e-6, "1e-6"},
      {123456.789, "123456.789"},                  {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},    {-1.25e-10, "-1.25e-10"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_float(c.v), c.text) << c.text;
  // Every finite layout reads back to the same value.
  for (const Case& c : cases) {
    // Non-finite values are written as null, which cannot read back as a double, so they are
    // skipped.
    if (!std::isfinite(c.v)) continue;
    auto back = parse_json(format_float(c.v));
    ASSERT_TRUE(back) << back.error();
    // EXPECT_EQ compares with ==, under which -0.0 equals 0.0. The sign of zero is therefore
    // pinned only by the text check above.
    EXPECT_EQ(back->get<double>(), c.v);
  }
}

TEST(JsonWriter, IndentedAndCompactLayouts) {
  json v = json::parse(R"({"name":"x","id":1,"list":[1,[],{}],"obj":{"k":null}})");
  // The source order is name, id, list, obj. The compact output sorts the keys and writes no
  // spaces.
  EXPECT_EQ(write_json(v), R"({"id":1,"list":[1,[],{}],"name":"x","obj":{"k":null}})");
  // The pretty layout indents two spaces per level and puts ": " after keys. Each element goes on
  // its own line, empty containers stay inline as [] and {}, and there is no final newline.
  EXPECT_EQ(write_json(v, Style::pretty),
            "{\n"
            "  \"id\": 1,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"name\": \"x\",\n"
            "  \"obj\": {\n"
            "    \"k\": null\n"
            "  }\n"
            "}");
  // Empty containers at the top level also print without line breaks.
  EXPECT_EQ(write_json(json::array(), Style::pretty), "[]");
  EXPECT_EQ(write_json(json::object(), Style::pretty), "{}");
}

TEST(JsonWriter, FreeObjectsAreWrittenInByteOrderOfKeys) {
  // Keys come out by byte value. Uppercase Z (0x5A) precedes lowercase i and n, and the Cyrillic
  // key leads with 0xD0, above every ASCII byte, so it comes last.
  json o = json::object();
  o["name"] = "n";
  o["id"] = "i";
  o["Zeta"] = 1;
  o["\xD0\xB0"] = 2;  // Cyrillic а sorts after every ASCII key
  EXPECT_EQ(write_json(o), "{\"Zeta\":1,\"id\":\"i\",\"name\":\"n\",\"\xD0\xB0\":2}");
}

TEST(JsonWriter, NumbersKeepTheirKind) {
  // The minimum int64 is spelled as -9223372036854775807 - 1 because the literal
  // 9223372036854775808 does not fit a signed long long. Both extremes stay integers in the text,
  // while 2.0, being a double, keeps ".0".
  json a = json::array({json(std::uint64_t{18446744073709551615ULL}),
                        json(std::int64_t{-9223372036854775807LL - 1}), json(2.0), json(7)});
  EXPECT_EQ(write_json(a), "[18446744073709551615,-9223372036854775808,2.0,7]");
}

// ---- reader: syntax ----

struct SyntaxCase {
  std::string text;
  // An empty error means the text must parse.
  std::string error;  // empty: reads
};

TEST(JsonReader, SyntaxErrorsNameTheFaultAndItsPosition) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
      {"[1]//", "trailing characters at line 1 column 4"},
      {"[1] \t\r\n", ""},
      {"\f1", "expected value at line 1 column 1"},
      {"[\"a\",\n  x]", "expected value at line 2 column 3"},
      {"-0", ""},
      {"1e-400", ""},
      {"{\"a\":1,\"a\":2}", ""},
  };
  for (const SyntaxCase& c : cases) {
    auto r = parse_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      // ASSERT stops here on an unexpected success, before r.error() is asked of a result that
      // holds a value.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(JsonReader, EscapesAndSurrogatePairsDecode) {
  auto r = parse_json(R"("\"\\\/\b\f\n\r\t\u00e9\u0416\ud83d\ude00\u0000")");
  ASSERT_TRUE(r) << r.error();
  // The length 17 is given explicitly: 8 single-byte escapes, 2 + 2 for é and Ж, 4 for the emoji,
  // and 1 for the NUL. A C string would stop at that NUL.
  EXPECT_EQ(r->get<std::string>(), std::string("\"\\/\b\f\n\r\té\xD0\x96😀\0", 17));
}

TEST(JsonReader, NestingStopsAt127Levels) {
  auto nested = [](int n, char open, char close) {
    return std::string(n, open) + std::string(n, close);
  };
  // 127 levels is the deepest accepted. In the next text, the 128th '[' at column 128 is the one
  // refused.
  EXPECT_TRUE(parse_json(nested(127, '[', ']')));
  auto r = parse_json(nested(128, '[', ']'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  // Each object level costs five bytes ({"a":), so the 128th opening brace sits at column 127*5+1
  // = 636.
  EXPECT_EQ(parse_json(objects).error(), "recursion limit exceeded at line 1 column 636");
  // Deep input far beyond the limit fails the same way, without exhausting
  // the stack.
  EXPECT_FALSE(parse_json(std::string(100000, '[')));
}

// The forms of the reader for outside text refuse what parse_json refuses,
// each in its own way, and the ordered form keeps the members' order.
TEST(JsonReader, OtherFormsRefuseWhatTheReaderRefuses) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The refused texts cover deep nesting, exactly one level too deep, a trailing comma, trailing
  // characters and empty input. Each must come back discarded from one form and give the ordered
  // form parse_json's exact error.
  for (const std::string& refused : {deep, std::string(128, '[') + std::string(128, ']'), std::string("{\"a\":1,}"),
                                     std::string("[1] x"), std::string("")}) {
    // substr(0, 40) keeps the failure message short for the 100000-byte input.
    EXPECT_TRUE(parse_json_or_discarded(refused).is_discarded()) << refused.substr(0, 40);
    auto ordered = parse_json_ordered(refused);
    ASSERT_FALSE(ordered) << refused.substr(0, 40);
    EXPECT_EQ(ordered.error(), parse_json(refused).error());
  }
  // nlohmann::json keeps object members sorted, so equality here holds regardless of the order of
  // keys in the input.
  EXPECT_EQ(parse_json_or_discarded(R"({"b":[1,{"c":null}],"a":"x"})"), json::parse(R"({"a":"x","b":[1,{"c":null}]})"));
  auto ordered = parse_json_ordered(R"({"b":1,"a":{"d":2,"c":3}})");
  ASSERT_TRUE(ordered) << ordered.error();
  // The ordered form keeps input order in dump(), at the top level ("b" before "a") and nested
  // ("d" before "c").
  EXPECT_EQ(ordered->dump(), R"({"b":1,"a":{"d":2,"c":3}})");
}

TEST(JsonReader, NumbersKeepTheirKind) {
  // The cases sit at the boundaries. 2^64-1 is the largest unsigned value and one more becomes a
  // float. -2^63 is the smallest signed value and one less becomes a float. "1.0" and "-0" are
  // floats, the latter keeping its sign, and an uppercase E exponent reads as the float 100.
  auto r = parse_json("[0,18446744073709551615,18446744073709551616,-9223372036854775808,"
                      "-9223372036854775809,1.0,-0,1E2]");
  ASSERT_TRUE(r) << r.error();
  const json& a = *r;
  // Non-negative integers, zero included, take the unsigned kind.
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_TRUE(a[3].is_number_integer());
  EXPECT_EQ(a[3].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_TRUE(std::signbit(a[6].get<double>()));
  EXPECT_EQ(a[7].get<double>(), 100.0);
}

TEST(JsonReader, RawListNeedsAnArray) {
  // A non-array is refused with a type error naming what was found. The column is 0 for the map
  // and 3, the string's closing quote, for the string.
  EXPECT_EQ(read_raw_json_list("{}").error(), "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(read_raw_json_list("\"s\"").error(),
            "invalid type: string \"s\", expected a sequence at line 1 column 3");
  auto r = read_raw_json_list(R"([{"b":1,"a":2},3])");
  ASSERT_TRUE(r);
  // Objects inside the raw list come out with sorted keys when written.
  EXPECT_EQ(write_json(*r), R"([{"a":2,"b":1},3])");
}

}  // namespace
}  // namespace novra::model
