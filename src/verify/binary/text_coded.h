// Verifiers of text-coded binary formats and embedded-command documents.
#pragma once

#include <cstdint>

#include "engine/probe.h"
