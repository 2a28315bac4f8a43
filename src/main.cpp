// darerod: apply to join ZiNK. Takes no argument; everything happens on the console.
#include "console/terminal_device.hpp"
#include "menu/menu.hpp"

int main() {
    return darerod::run_on_terminal(darerod::run_program);
}
