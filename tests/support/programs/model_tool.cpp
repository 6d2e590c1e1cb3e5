// Developer tool: reads a file as a named record (or record list) and prints
// the canonical text, or the reader's exact error.
//
//   model_tool [--compact] KIND FILE     KIND: json, config, agent_list …
//   model_tool --kinds                   lists the kinds
//
// Exit code 0 on success, 1 on a read error, 2 on bad usage.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "support/model_records.hpp"

int main(int argc, char** argv) {
  using namespace novra;
  model::Style style = model::Style::pretty;
  int i = 1;
  if (i < argc && std::string(argv[i]) == "--kinds") {
    for (const auto& k : testing::record_kinds()) std::cout << k.name << "\n";
    return 0;
  }
  if (i < argc && std::string(argv[i]) == "--compact") {
    style = model::Style::compact;
    ++i;
  }
  if (argc - i != 2) {
    std::cerr << "usage: model_tool [--compact] KIND FILE | --kinds\n";
    return 2;
  }
  const testing::RecordKind* kind = testing::find_record_kind(argv[i]);
  if (!kind) {
    std::cerr << "unknown kind: " << argv[i] << "\n";
    return 2;
  }
  std::ifstream in(argv[i + 1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot open " << argv[i + 1] << "\n";
    return 2;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  auto r = kind->roundtrip(buf.str(), style);
  if (!r) {
    std::cout << r.error() << "\n";
    return 1;
  }
  std::cout << *r << "\n";
  return 0;
}
