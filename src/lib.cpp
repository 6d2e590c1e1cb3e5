#include "lib.hpp"

namespace novra {

const char* app_version() { return "0.1.0"; }

}  // namespace novra
