// In-line verifiers of the interpreter: storage formats.
#pragma once

#include <cstdint>

#include "engine/probe.h"
