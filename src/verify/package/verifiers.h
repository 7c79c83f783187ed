// Verifiers of the package family.
#pragma once

#include <cstdint>

#include "engine/probe.h"
