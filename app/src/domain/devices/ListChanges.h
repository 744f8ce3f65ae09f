#pragma once
// How many times what the device list shows has changed in this process, in two
// counts: the loops (a new quick info; a loop added to or removed from a device's
// "cloops" node) and the rest (a device's information, its error list's count and
// state, the devices in the list).
//
// The browser polls the list with every loop in it every 5 s from every open tab, and
// rendering 127 devices x 4 loops cost 1.8 M instructions (0.5 M since each
// device's part up to its loops and each loop's element are kept until they
// change). So the list keeps its last answer and gives it again while neither
// count moved: a poll then reads two counts instead of 127 devices (reading what
// they show, about 1,000 instructions and a few cache lines each, made a poll take
// a third longer than the bare web server's answer). When only the rest moved (an
// alive message of any device does, whether it brought anything new or not), the
// list compares what each device shows with what its answer shows before it
// renders anew.
//
// Threads: any. A change is counted after it was made (release), and a reader takes
// the counts (acquire) before it reads anything they count: a reader that finds the
// counts its answer was rendered at has seen every change counted until then, and a
// change made while it read is counted afterwards, so that the next reader renders
// anew.

#include <cstdint>

namespace domain {

class ListChanges {
 public:
  enum Kind { kLoops = 0, kDevices = 1 };

  static void Count(Kind kind) noexcept;
  static uint64_t Now(Kind kind) noexcept;

  // Counts a change of kind when the scope ends, an exception's way out included;
  // made before the scope's lock, it counts after the lock was given back.
  class Counted {
   public:
    explicit Counted(Kind kind) noexcept : kind_(kind) {}
    ~Counted() { Count(kind_); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

   private:
    const Kind kind_;
  };
};

}  // namespace domain
