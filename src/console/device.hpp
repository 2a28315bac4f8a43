// The device seam: the only place where the console touches the outside world.
// The terminal device shows the console on a real terminal; the virtual device serves tests.
#pragma once

#include <cstdint>
#include <string_view>

namespace darerod {

struct Console;

struct Date {
    int year;   // four digits
    int month;  // 1-12
    int day;    // 1-31
};

// How the program ends, for the device to act on (restore a terminal, stop a test run).
enum class Ending {
    kNormal,        // exit status 0 after the closing sequence
    kBreak,         // Ctrl-Break: "^C" shown, exit status 255
    kRuntimeError,  // the run-time error report shown, exit status its number
};

// What the person has come to, for a device that keeps a record of its sessions (a caller's
// line in the log). Nothing is shown.
enum class Progress {
    kApplying,   // an application's form is open, then its essay and initials
    kAbandoned,  // the form was left with Esc: no report follows
    kLeaving,    // the person has left from the menu: the closing sequence runs
};

class Device {
  public:
    virtual ~Device() = default;

    // Shows the console's grid and cursor. Called only at flush points: before a pause,
    // before a key is awaited or polled, and at the end of the program.
    virtual void show(const Console& console) = 0;

    // True while a key byte waits; never blocks.
    virtual bool key_waiting() = 0;
    // Waits for the next key byte and takes it. Keys without a character code arrive
    // as two bytes, 0 and then the scan code. A Ctrl-Break asked for while waiting ends
    // the wait (with any byte): the console acts on the break before the byte.
    virtual std::uint8_t take_key() = 0;

    // Lets n milliseconds pass.
    virtual void pause(int milliseconds) = 0;
    // Sounds the bell; it reaches the user with the next show.
    virtual void ring_bell() = 0;
    virtual Date today() = 0;

    // Keeps at most this many keys waiting (a 0 and its scan code are one key); a key that
    // arrives when they wait is dropped with a bell. 0: every key waits, however many.
    virtual void limit_typeahead(int keys) = 0;

    // True once the user has asked for Ctrl-Break; the console acts on it at the next
    // key read or console write.
    virtual bool break_requested() = 0;

    // Records what the person has come to, and each file written whole (closed under its own
    // name). Neither shows anything; most devices keep no record.
    virtual void note_progress(Progress) {}
    virtual void note_file_written(std::string_view /* name */) {}

    // Ends the program with the given status, after the console has been shown a last time.
    [[noreturn]] virtual void end_program(Ending ending, int status) = 0;
};

}  // namespace darerod
