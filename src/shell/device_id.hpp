// This computer's stable identity, kept in the file "device_id" of the data
// folder. Support diagnostics, bridge requests, error reports, the phone
// pairing QR and agent turns all carry it.
#pragma once

#include <string>

#include "result.hpp"

namespace novra {

// The id: the trimmed content of "device_id" as it was found (its form is not
// checked, so an id written by hand or by an older version stays). When the
// file is missing or blank, a new id of 32 random lower-case hex digits
// grouped 8-4-4-4-12 is stored (mode 0600) and returned.
//
// Concurrent first calls, from threads of this process or from other
// processes, all return the one id that reached the file: reading and storing
// run under a lock of this process and an exclusive flock on the data folder,
// and the new file is put in place whole by a rename.
//
// Errors: the data folder's text; "Чтение device_id: {}" when the file exists
// but cannot be read or is not UTF-8 (the file is left alone); "Запись
// device_id: {}" when a new id cannot be stored (no id is returned then).
Result<std::string> device_id();

}  // namespace novra
