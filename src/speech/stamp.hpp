// Names of the speech code's working files in files/.
#pragma once

#include <string>

namespace novra::speech {

// The local time stamp of file names ("20260314-092653-041"), made unique
// within this process: a call in the same millisecond as the previous one
// gets "-1", "-2" … appended, so two recordings or spoken replies started
// together never share a file.
std::string unique_file_stem();

}  // namespace novra::speech
