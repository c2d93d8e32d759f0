/* The floor a run is measured against: start, and print LINE_COUNT pair lines
 * with the same formatted print, and nothing else. */
#include <stdio.h>

int main(void) {
    for (unsigned line = 0; line < LINE_COUNT; ++line) {
        printf("0x%04X, 0x%04X\r\n", 0x4E00 + line, 0x5000 + line);
    }
    return 0;
}
