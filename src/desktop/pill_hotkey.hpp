// Accelerator texts of global hot keys ("CmdOrCtrl+Shift+Space"): modifiers
// and one key joined by "+". The parser is ours so that every shell reads
// the stored key the same way; "CmdOrCtrl" is Ctrl on this platform.
#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

namespace novra::desktop {

struct Accelerator {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  std::string key;  // the X keysym name: "space", "a", "F5", "Page_Up" ...

  // The form GTK and keybinder read: "<Control><Shift>space".
  std::string to_gtk() const;
  bool operator==(const Accelerator&) const = default;
};

// Parses an accelerator. Names are case-insensitive; errors are short
// Russian texts that go after the caller's own template.
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace novra::desktop
