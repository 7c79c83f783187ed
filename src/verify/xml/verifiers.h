// Verifiers of the xml family.
#pragma once

#include <cstdint>

#include "engine/probe.h"
