// How the tunnel client takes the rendezvous' pre-shared key, read from the
// text it prints for "-h": by file or standard input whenever it offers
// either; the command line (where every user of the computer can read it)
// only when it offers neither, and then with a warning in the log.
//
// The "-h" run is ended after 5 s; only a finished run is remembered, for
// the life of the process.
#pragma once

#include <filesystem>

#include "result.hpp"

namespace novra::hosting {

enum class PskMode { File, Stdin, Argv };
// The tunnel client's way of taking the pre-shared key, from its "-h" text.
Result<PskMode> probe_psk_mode(const std::filesystem::path& program);

#ifdef NOVRA_TEST_HOOKS
namespace testing {
// Forgets the remembered "-h" answer.
void forget_psk_mode();
}  // namespace testing
#endif

}  // namespace novra::hosting
