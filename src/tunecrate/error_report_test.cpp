/*
 * Checks the exact text of error reports: the type name and message, the order of nested causes,
 * and what reaches standard error. The helper caught() runs a throwing lambda and hands its
 * exception to describe_error() or report_error() as a pointer.
 */
#include "tunecrate/error_report.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tunecrate {
namespace {

// A type of the test's own, inside a namespace, shows that the full demangled name is printed and
// not that of its base class.
class ShapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns the exception that throw_it() throws, whatever its type, or null when it throws nothing.
template <typename Throw>
std::exception_ptr caught(Throw&& throw_it) {
  try {
    throw_it();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The kind a user reads is the error's own type, demangled, whatever type
// it was caught as.
TEST(DescribeError, NamesTheKindAndMessageOfWhatWasThrown) {
  const struct {
    std::exception_ptr error;
    std::string text;
  } cases[] = {
      {caught([] { throw std::runtime_error("no answer"); }), "  std::runtime_error: no answer\n"},
      {caught([] { throw ShapeError("no 'title'"); }), "  tunecrate::(anonymous namespace)::ShapeError: no 'title'\n"},
      {caught([] { throw std::out_of_range(""); }), "  std::out_of_range: \n"},
      {caught([] { throw 42; }), "  unknown error\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_error(c.error), c.text);
}

// Nested causes follow, innermost last; a cause that is no std::exception
// still shows that there was one.
TEST(DescribeError, ListsTheChainOfCausesInnermostLast) {
  // The chain is built from the inside out: "connection refused" is wrapped by "search failed",
  // and that by "song failed". The report must list them the other way round.
  const auto error = caught([] {
    try {
      try {
        throw std::runtime_error("connection refused");
      } catch (...) {
        std::throw_with_nested(ShapeError("search failed"));
      }
    } catch (...) {
      std::throw_with_nested(std::logic_error("song failed"));
    }
  });
  const std::string text = describe_error(error);
  const size_t outer = text.find(": song failed\n");
  // find() gives the first "caused by", which has to come after the outermost message.
  const size_t middle = text.find("  caused by ");
  const size_t inner = text.find("  caused by std::runtime_error: connection refused\n");
  ASSERT_NE(outer, std::string::npos) << text;
  ASSERT_NE(middle, std::string::npos) << text;
  ASSERT_NE(inner, std::string::npos) << text;
  EXPECT_EQ(text.rfind("  ", 0), 0u) << text;  // the first line is the error itself, not a cause
  EXPECT_LT(outer, middle);
  // "search failed" must stand before the innermost cause, which completes the order of the three.
  EXPECT_LT(text.find(": search failed\n"), inner) << text;

  // throw_with_nested keeps whatever is being handled, here an int. It has no type or message to
  // print, yet must still leave a line in the report.
  const auto odd = caught([] {
    try {
      throw 7;
    } catch (...) {
      std::throw_with_nested(std::runtime_error("wrapped"));
    }
  });
  const std::string odd_text = describe_error(odd);
  EXPECT_NE(odd_text.find(": wrapped\n  caused by an unknown error\n"), std::string::npos) << odd_text;
}

TEST(ReportError, WritesTheHeadingAndTheDescriptionToStandardError) {
  ::testing::internal::CaptureStderr();
  // The whole output is compared, so a change to the line break after the heading or to the indent
  // shows up here.
  report_error("Error when executing deezer:", caught([] { throw std::runtime_error("bad answer"); }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error when executing deezer:\n  std::runtime_error: bad answer\n");
}

}  // namespace
}  // namespace tunecrate
