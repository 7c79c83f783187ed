// A program built against an installed magpie: identifies a GIF in memory
// through the C++ interface and through the C interface.
#include <magpie/fi.h>
#include <magpie/magpie.hpp>

#include <cstdio>

int main() {
    const unsigned char gif[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
    magpie::Identification r = magpie::identify_buffer(gif, sizeof gif);
    char name[128] = "";
    FIGetIDString(r.id, name, sizeof name);
    std::printf("%u %s\n", r.id, name);
    return r.id == 1503 ? 0 : 1;
}
