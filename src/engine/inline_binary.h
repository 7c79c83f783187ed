// In-line verifiers of the interpreter: binary formats.
#pragma once

#include <cstdint>

#include "engine/probe.h"
