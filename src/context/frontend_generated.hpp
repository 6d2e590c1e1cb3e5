// What the build step generates from the front end's output folder (see
// embed.mjs). Private to the table's own implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "context/frontend_table.hpp"
#include "model/name_hash.hpp"

namespace novra::context::generated {

struct PageHashes {
  std::string_view key;
  const std::string_view* hashes;
  std::size_t count;
};

extern const FrontendFile kFiles[];
extern const std::size_t kFileCount;
// Open-addressing slots over the FNV-1a hash of the key: index into kFiles,
// -1 for an empty slot. kSlotCount is a power of two, at least twice the
// number of files, so probes stay short.
extern const std::int32_t kSlots[];
extern const std::size_t kSlotCount;
extern const PageHashes kPageHashes[];
extern const std::size_t kPageHashCount;
extern const std::uint8_t kWindowIcon[];

// Shared by the generator (embed.mjs) and the lookup: FNV-1a, 64 bits, from
// the usual offset basis.
constexpr std::uint64_t key_hash(std::string_view key) { return model::name_hash(key, 0xcbf29ce484222325ull); }

}  // namespace novra::context::generated
