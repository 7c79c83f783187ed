// magpie-serve: the program `magpie serve` runs in its own place
// (identification as an HTTP service); its command line is what follows the
// word "serve".
#include "serve/serve.h"

int main(int argc, char** argv) { return magpie::serve::serve_main(argc, argv); }
