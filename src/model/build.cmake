# Fuzzing of the JSON and record readers (libFuzzer). Off by default and
# never part of the ordinary build: it needs clang with its fuzzer runtime,
# in a build folder of its own. scripts/fuzz-model sets it up and runs it.
option(NOVRA_FUZZ "Build the libFuzzer target fuzz_model_reader (clang only)" OFF)
if(NOVRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NOVRA_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++-16)")
  endif()
  file(GLOB NOVRA_MODEL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/model/*.cpp)
  add_executable(fuzz_model_reader
    ${CMAKE_SOURCE_DIR}/fuzz/model_reader.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/model_fuzz_body.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/model_records.cpp
    ${NOVRA_MODEL_SOURCES})
  target_include_directories(fuzz_model_reader PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  # clang 16 implements conditionally trivial special members but still
  # announces concepts as 201907, which hides std::expected in libstdc++ 12.
  target_compile_options(fuzz_model_reader PRIVATE -fsanitize=fuzzer,address,undefined -g -O1
    -Wno-macro-redefined -D__cpp_concepts=202002L)
  target_link_options(fuzz_model_reader PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_model_reader PRIVATE nlohmann_json::nlohmann_json PkgConfig::CORE_DEPS)
endif()
