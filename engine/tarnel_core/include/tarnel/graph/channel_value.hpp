// A channel's value, under its old path.
#pragma once

#include "tarnel/values/channel_value.hpp"
