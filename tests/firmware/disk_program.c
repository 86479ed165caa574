/* A program a box owner copies onto the box's disk: it runs on the box's
   own C library and prints its arguments. */
#include <stdio.h>

int main(int argc, char **argv) {
    printf("hello from the disk:");
    for (int i = 1; i < argc; i++) {
        printf(" %s", argv[i]);
    }
    printf("\n");
    return 0;
}
