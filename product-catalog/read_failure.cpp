#include "product-catalog/read_failure.hpp"

#include <string_view>

namespace product_catalog {

namespace {

std::string_view kind_text(ReadFailureKind kind) {
  switch (kind) {
    case ReadFailureKind::UnexpectedKey:
      return "unexpected key";
    case ReadFailureKind::RepeatedKey:
      return "repeated key";
    case ReadFailureKind::MissingKey:
      return "missing key";
    case ReadFailureKind::TooFewElements:
      return "too few elements";
    case ReadFailureKind::WrongKind:
      return "value of the wrong kind";
    case ReadFailureKind::OutOfRange:
      return "number out of range";
    case ReadFailureKind::UnrecognisedName:
      return "unrecognised name";
    case ReadFailureKind::NotNameOrTable:
      return "expected a name or a table of one entry";
    case ReadFailureKind::EmptyTable:
      return "empty table where one entry was expected";
    case ReadFailureKind::SeveralEntries:
      return "table of several entries where one was expected";
    case ReadFailureKind::ContentNotEmpty:
      return "entry content is not an empty table or array";
    case ReadFailureKind::NeitherAlternative:
      return "matches neither the standard nor a custom instance";
  }
  return "read failure";
}

}  // namespace

std::string describe(const ReadFailure& failure) {
  std::string line(kind_text(failure.kind));
  if (!failure.detail.empty()) {
    line += ": ";
    line += failure.detail;
  }
  return line;
}

}  // namespace product_catalog
