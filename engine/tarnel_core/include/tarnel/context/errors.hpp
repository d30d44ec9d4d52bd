// Exceptions of the durable context runtime. ContextBudgetBlocked is a
// provider-call refusal that the graph runtime also sees, so it lives with
// the provider errors.
#pragma once

#include "tarnel/provider/provider_errors.hpp"
