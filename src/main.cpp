// darerod: apply to join ZiNK. Takes no argument; everything happens on the console.
#include "console/console.hpp"
#include "console/terminal_device.hpp"

namespace {

// Stands in for the menu until it lands: one line, one key, the end.
void run_placeholder() {
    darerod::clear_screen();
    darerod::put_text("DaRERod: press any key.");
    darerod::read_key();
    darerod::end_program();
}

}  // namespace

int main() {
    return darerod::run_on_terminal(run_placeholder);
}
