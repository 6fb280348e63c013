#pragma once
// Why a catalog value could not be read. Loading discards it; the description is for a
// developer looking at a failing document.

#include <string>

namespace product_catalog {

enum class ReadFailureKind {
  UnexpectedKey,  // a key the record does not name
  RepeatedKey,
  MissingKey,
  TooFewElements,  // a positional record ends early
  WrongKind,       // e.g. a float where an integer belongs
  OutOfRange,
  UnrecognisedName,    // an enumeration name or "standard-2" that does not match
  NotNameOrTable,      // an enumeration given as neither a text nor a one-entry table
  EmptyTable,          // an enumeration table with no entry
  SeveralEntries,      // an enumeration table with more than one entry
  ContentNotEmpty,     // an enumeration entry whose content is not an empty table or array
  NeitherAlternative,  // a vm_instance that is neither the standard nor a custom instance
};

struct ReadFailure {
  ReadFailureKind kind;
  std::string detail;  // the key, name, kind or number at fault, and what was expected
};

// One line: what kind of failure, then its detail.
std::string describe(const ReadFailure& failure);

}  // namespace product_catalog
