// darerod: apply to join ZiNK. Takes no argument; everything happens on the console.
#include "menu/menu.hpp"
#include "terminal/tty.hpp"

int main() {
    return darerod::run_on_terminal(darerod::run_program);
}
