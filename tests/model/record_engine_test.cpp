// The record engine's rules that the stored records do not all exercise:
// aliases, custom omission, free-value fields, signed integers, extending a
// record with further keys, and the phone API form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/record_engine.hpp"
#include "model_test_util.hpp"

namespace novra::model {

// A record made for this test only.
struct Probe {
  std::string name;
  std::int64_t count = -1;
  nlohmann::json extra;              // free value: null is a value
  std::optional<std::string> note;   // written as null when unset
  std::string token;                 // left out when it is "-"
  bool flag = false;                 // written only when true
  bool operator==(const Probe&) const = default;
};

// The spec is found through a Probe pointer argument. The fields and the RecordSpec are
// function-local statics, built on the first call and returned by reference, so the array lives as
// long as the spec.
const RecordSpec<Probe>& spec_of(const Probe*) {
  // The order here is both the write order and the order of positional arrays: name, count, extra,
  // note, token, flag.
  static const Field<Probe> fields[] = {
      field<&Probe::name>("name", Read::required).with_alias("title"),
      field<&Probe::count>("count", Read::defaulted),
      field<&Probe::extra>("extra", Read::defaulted),
      field<&Probe::note>("note", Read::optional),
      field<&Probe::token>("token", Read::defaulted)
          .omit_when(+[](const Probe& p) { return p.token == "-"; }),
      field<&Probe::flag>("flag", Read::defaulted, Write::only_true),
  };
  static const RecordSpec<Probe> plan("Probe", fields);
  return plan;
}

namespace {

using nlohmann::json;
using test::expect_outcome;

TEST(RecordEngine, WritesByTheFieldRules) {
  Probe p;
  p.name = "n";
  // With default members, the unset note is written as null, the empty token and the null extra
  // are written, and the false flag is left out.
  EXPECT_EQ(write_text(p), R"({"name":"n","count":-1,"extra":null,"note":null,"token":""})");
  p.token = "-";
  p.flag = true;
  p.extra = json::parse(R"({"z":1,"a":[true]})");
  p.note = "";
  // The token "-" is omitted and the true flag is written. An empty but set note becomes "" rather
  // than null, and the free value's keys come out sorted.
  EXPECT_EQ(write_text(p), R"({"name":"n","count":-1,"extra":{"a":[true],"z":1},"note":"","flag":true})");
  // The API form sorts every key, the record's own included.
  EXPECT_EQ(write_json(to_api(p)), R"({"count":-1,"extra":{"a":[true],"z":1},"flag":true,"name":"n","note":""})");
  EXPECT_EQ(write_text(p, Style::pretty),
            "{\n  \"name\": \"n\",\n  \"count\": -1,\n  \"extra\": {\n    \"a\": [\n      true\n    ],\n"
            "    \"z\": 1\n  },\n  \"note\": \"\",\n  \"flag\": true\n}");

  std::string out;
  JsonWriter w(out);
  w.begin_object();
  // write_fields writes only the members into an object the caller opened, so further keys such as
  // "more" can follow before end_object.
  write_fields(w, p);
  w.key("more");
  w.number(std::uint64_t{1});
  w.end_object();
  EXPECT_EQ(out, R"({"name":"n","count":-1,"extra":{"a":[true],"z":1},"note":"","flag":true,"more":1})");
}

struct Case {
  const char* text;
  const char* error;
};

TEST(RecordEngine, ReadsAliasesFreeValuesAndSignedIntegers) {
  // The alias and the key together count as one field given twice, whichever comes first.
  // Duplicate keys inside the free value are accepted. An integer below the int64 minimum reads as
  // a float and is refused as i64. A positional array of four elements reads, and a seventh
  // element is trailing characters.
  const Case cases[] = {
      {R"({"title":"t"})", ""},
      {R"({"name":"a","title":"b"})", "duplicate field `name` at line 1 column 19"},
      {R"({"title":"b","name":"a"})", "duplicate field `name` at line 1 column 19"},
      {R"({"name":"a","extra":null,"extra":1})", "duplicate field `extra` at line 1 column 32"},
      {R"({"name":"a","count":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 40"},
      {R"({"name":"a","extra":{"k":[1,{"d":{}}],"k":2}})", ""},
      {R"({"name":"a","extra":{"k":1,}})", "trailing comma at line 1 column 28"},
      {R"(["a"])", "invalid length 3, expected struct Probe with 6 elements at line 1 column 5"},
      {R"(["a",1,null,null])", ""},
      {R"(["a",1,null,null,"t",true,7])", "trailing characters at line 1 column 27"},
  };
  for (const Case& c : cases) expect_outcome(read_text<Probe>(c.text), c.error, c.text);
  Probe p = read_text<Probe>(R"({"title":"t","extra":null,"count":-5})").value();
  EXPECT_EQ(p.name, "t");
  EXPECT_TRUE(p.extra.is_null());
  EXPECT_EQ(p.count, -5);
  // Inside the free value the last of two duplicate keys wins.
  EXPECT_EQ(read_text<Probe>(R"({"name":"a","extra":{"k":1,"k":2}})")->extra, json::parse(R"({"k":2})"));

  // Values: the alias and the key together are one field given twice.
  EXPECT_EQ(read_value<Probe>(json::parse(R"({"name":"a","title":"b"})")).error(),
            "duplicate field `name`");
  // As a parsed value, 2^63 is an unsigned integer, so the error is a value error rather than the
  // float type error seen when reading text.
  EXPECT_EQ(read_value<Probe>(json::parse(R"({"name":"a","count":9223372036854775808})")).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_value<Probe>(json::parse(R"(["a",1,null])")).error(),
            "invalid length 3, expected struct Probe with 6 elements");
  // read_value_seq takes the positional form, and read_value_map refuses an array.
  EXPECT_EQ(read_value_seq<Probe>(json::parse(R"(["a",1,{"x":1},"n","t",true])")).value().extra,
            json::parse(R"({"x":1})"));
  EXPECT_EQ(read_value_map<Probe>(json::array()).error(), "invalid type: sequence, expected struct Probe");
  // An alias resolves to its field's index, here 0 for name. The lookup is case-sensitive, so
  // "Name" is not found.
  EXPECT_EQ(field_index<Probe>("title"), 0u);
  EXPECT_FALSE(field_index<Probe>("Name"));
}

}  // namespace
}  // namespace novra::model
