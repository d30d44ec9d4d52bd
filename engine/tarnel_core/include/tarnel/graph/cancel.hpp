// The run's cancel token, under the graph runtime's names.
#pragma once

#include "tarnel/cancel/cancel_token.hpp"
