// The program area's registration pieces, called by init_program in order.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel::pybind {

namespace py = pybind11;

void register_run_budget(py::module_& m);   // ProgramRunBudget, ProgramUsage
void register_run_records(py::module_& m);   // ProgramFailure .. ProgramResult
void register_program_host(py::module_& m);  // ProgramHandle .. LocalProgramHost

}  // namespace tarnel::pybind
