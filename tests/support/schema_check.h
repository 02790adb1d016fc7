// Checks search documents against the document schema (schema/document.schema.json) with a
// real JSON Schema validator: Debian's python3-jsonschema, run as one long-lived helper
// process per test process, started on first use and answering one document per line.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::testing {

// Returns the empty text when `document` (one JSON text, no line break) satisfies the schema,
// otherwise the validator's reasons (never empty). A validator that cannot be started or that
// stops answering (for example because python3-jsonschema is missing) gives a reason too, so
// every check fails loudly. Threads may share it (calls are serialised).
std::string schema_violations(std::string_view document);

// Path of the schema file the checks use.
std::string schema_path();

}  // namespace kelvane::testing
