// The extension check for a stream that carries its own name.
#pragma once

#include <cstdint>

#include "magpie/fi.h"

namespace magpie::detail {

// extension_mismatch(id, name) with the name the handle answers to its name
// query; -1 when it has none.
int8_t handle_extension_mismatch(uint16_t id, HIOFILE handle);

}  // namespace magpie::detail
