// `magpie serve`: identification as an HTTP service.
#pragma once

namespace magpie::serve {

// Runs the service with the command line that follows the word "serve";
// answers the process's exit status.
int serve_main(int argc, char** argv);

}  // namespace magpie::serve
