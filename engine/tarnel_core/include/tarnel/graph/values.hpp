// The values through which nodes change a run, under their old path.
#pragma once

#include "tarnel/values/node_result.hpp"
