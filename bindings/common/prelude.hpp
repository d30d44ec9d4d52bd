// Included first by every binding translation unit: the binding library, the
// holder and conversion declarations shared by all areas.
#pragma once

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/common/enum_view.hpp"
#include "bindings/common/json_convert.hpp"
#include "bindings/common/live_list.hpp"
#include "bindings/common/portable.hpp"
#include "bindings/common/py_holder.hpp"
#include "bindings/common/registrations.hpp"
