/*
 * Turns a caught exception and its nested causes into indented text, one entry per cause, and
 * writes it to standard error under a heading. describe_error() rethrows the pointer to get at the
 * exception, and describe() then follows the chain by recursion.
 */
#include "tunecrate/error_report.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "tunecrate/platform/terminal.hpp"

namespace tunecrate {
namespace {

std::string type_name(const std::type_info& type) {
  int status = 0;
  // The demangled name is allocated with malloc, hence std::free as the deleter. If demangling
  // fails, the raw name is used.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : type.name();
}

void describe(const std::exception& e, std::string& out, int depth) {
  out += depth == 0 ? "  " : "  caused by ";
  // typeid on a reference gives the type that was actually thrown, not std::exception.
  out += type_name(typeid(e)) + ": " + e.what() + "\n";
  try {
    // Does nothing when no cause is attached, which ends the recursion.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    describe(inner, out, depth + 1);
  } catch (...) {
    out += "  caused by an unknown error\n";
  }
}

}  // namespace

std::string describe_error(std::exception_ptr error) {
  std::string out;
  try {
    // The pointer must not be null: rethrowing a null one is undefined.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    describe(e, out, 0);
  } catch (...) {
    out = "  unknown error\n";
  }
  return out;
}

void report_error(const std::string& heading, std::exception_ptr error) {
  terminal::write_stderr(heading + "\n" + describe_error(error));
}

}  // namespace tunecrate
