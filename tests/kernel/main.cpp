#include <cstdio>
#include <cstring>

#include "check.h"

// Usage: kernel_tests [--fresh] [--exclude TEXT] [TEXT]
//   --fresh          the cases that need a process whose coefficient table
//                    is not yet filled (and only those)
//   --exclude TEXT   leave out the cases whose names contain TEXT (repeatable)
//   TEXT             only the cases whose names contain TEXT
int main(int argc, char** argv) {
    check::Selection selection;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--fresh") == 0) {
            selection.fresh = true;
        } else if (std::strcmp(argv[a], "--exclude") == 0 && a + 1 < argc) {
            selection.excluded.push_back(argv[++a]);
        } else if (argv[a][0] != '-' && selection.filter == nullptr) {
            selection.filter = argv[a];
        } else {
            std::fprintf(stderr, "usage: kernel_tests [--fresh] [--exclude TEXT] [TEXT]\n");
            return 2;
        }
    }
    return check::run(selection);
}
