// In-line verifiers of the interpreter: text formats.
#pragma once

#include <cstdint>

#include "engine/probe.h"
