// In-line verifiers of the interpreter: xml formats.
#pragma once

#include <cstdint>

#include "engine/probe.h"
