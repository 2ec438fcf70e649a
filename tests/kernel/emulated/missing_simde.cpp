// Stands in for the emulated units' tests where SIMDe's headers are missing,
// so that the gap shows as a skip with its reason.
#include <cstdio>

int main() {
    std::printf(
        "SKIP the emulated vector units: SIMDe's headers were not found when "
        "configuring (Debian: apt-get install libsimde-dev)\n");
    return 77;
}
