// Verifiers of the binary family.
#pragma once

#include <cstdint>

#include "engine/probe.h"
