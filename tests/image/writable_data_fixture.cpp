// A module with one writable variable: pe2te must refuse to make a TE image
// of it, since a module that runs in place from flash cannot write its data.
int mCounter = 1;

extern "C" int FixtureEntry(void *, void *) { return ++mCounter; }
