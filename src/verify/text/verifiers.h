// Verifiers of the text family.
#pragma once

#include <cstdint>

#include "engine/probe.h"
