// The error reports written straight to standard error (not through the log,
// at every log level): a heading line, then the error's kind and message and
// the chain of nested causes (std::throw_with_nested), innermost last.
#pragma once

#include <exception>
#include <string>

namespace tunecrate {

// "heading\n  <kind>: <message>\n  caused by <kind>: <message>\n..."
std::string describe_error(std::exception_ptr error);
void report_error(const std::string& heading, std::exception_ptr error);

}  // namespace tunecrate
