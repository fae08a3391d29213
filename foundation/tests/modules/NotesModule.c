/* A module with notes of its own: two of one type, one of another, in a
   PT_NOTE segment. Every description is 8 bytes, so that the struct is the
   note with its padding. */
struct TestNote {
    unsigned nameSize;
    unsigned descriptionSize;
    unsigned type;
    char name[12];
    char description[8];
};

#define TEST_NOTE(variable, type, text) \
    __attribute__((section(".note.qapi.test"), used, aligned(4))) static const struct TestNote variable = { \
        9, sizeof(text), type, "qApiTest", text}

TEST_NOTE(firstSeven, 7, "seven-a");
TEST_NOTE(secondSeven, 7, "seven-b");
TEST_NOTE(eight, 8, "1234567");

#include <stdlib.h>

__attribute__((constructor)) static void MarkRun(void) { setenv("QAPI_TEST_NOTES_RAN", "1", 1); }

int NotesModuleValue(void) { return 8; }
