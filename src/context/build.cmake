# The embedded front end: build frontend/ with esbuild into frontend/dist/,
# then compress every file into one blob and generate its table
# (src/context/embed.mjs). Runs again whenever a front-end source changes.
find_program(NODE_PROGRAM node REQUIRED)
set(NOVRA_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(NOVRA_FRONTEND_DIST ${NOVRA_FRONTEND_DIR}/dist)
set(NOVRA_FRONTEND_GEN ${CMAKE_BINARY_DIR}/generated/context)
file(GLOB_RECURSE NOVRA_FRONTEND_INPUTS CONFIGURE_DEPENDS
  ${NOVRA_FRONTEND_DIR}/*.html ${NOVRA_FRONTEND_DIR}/*.mjs
  ${NOVRA_FRONTEND_DIR}/src/* ${NOVRA_FRONTEND_DIR}/public/*)
list(APPEND NOVRA_FRONTEND_INPUTS ${NOVRA_FRONTEND_DIR}/package-lock.json
  ${CMAKE_SOURCE_DIR}/src/context/embed.mjs)

add_custom_command(
  OUTPUT ${NOVRA_FRONTEND_GEN}/frontend_table.gen.cpp ${NOVRA_FRONTEND_GEN}/frontend_blob.bin
  COMMAND ${NODE_PROGRAM} ${NOVRA_FRONTEND_DIR}/build.mjs --out ${NOVRA_FRONTEND_DIST}
  COMMAND ${NODE_PROGRAM} ${CMAKE_SOURCE_DIR}/src/context/embed.mjs
          ${NOVRA_FRONTEND_DIST} ${NOVRA_FRONTEND_GEN}
  DEPENDS ${NOVRA_FRONTEND_INPUTS}
  WORKING_DIRECTORY ${NOVRA_FRONTEND_DIR}
  COMMENT "Building and embedding the front end"
  VERBATIM)
target_sources(novra_core PRIVATE ${NOVRA_FRONTEND_GEN}/frontend_table.gen.cpp)
set_source_files_properties(${NOVRA_FRONTEND_GEN}/frontend_table.gen.cpp PROPERTIES
  OBJECT_DEPENDS ${NOVRA_FRONTEND_GEN}/frontend_blob.bin
  SKIP_PRECOMPILE_HEADERS ON)
