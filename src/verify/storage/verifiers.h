// Verifiers of the storage family.
#pragma once

#include <cstdint>

#include "engine/probe.h"
