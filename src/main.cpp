// darerod: apply to join ZiNK. Takes no argument; everything happens on the console.
#include "console/console.hpp"

int main() {
    // The terminal device and the menu come next; until then the program has nothing to show.
    return 0;
}
