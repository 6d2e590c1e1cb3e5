// Turn slots: at most maxConcurrent one-shot agent processes (local and ssh)
// run at once. Streamed turns never take a slot.
//
// The limit is read from config.json at every check (0 counts as 1), so a
// changed setting reaches waiters within half a second. A wait longer than a
// second is logged under "queue" (once when it starts, once when it ends).
#pragma once

namespace novra::turns {

// Held while a one-shot run uses its place; the place is given back when the
// guard ends, on every path.
class TurnSlot {
 public:
  TurnSlot(const TurnSlot&) = delete;
  TurnSlot& operator=(const TurnSlot&) = delete;
  TurnSlot(TurnSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
  ~TurnSlot();

 private:
  friend TurnSlot turn_slot_acquire();
  TurnSlot() = default;
  bool held_ = true;
};

// Blocks until a place is free, then takes it. Cannot fail.
TurnSlot turn_slot_acquire();

// The number of places taken now.
unsigned turn_slots_running();

}  // namespace novra::turns
