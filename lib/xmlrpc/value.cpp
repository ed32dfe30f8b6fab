/*
 * Names a value's type by using the index of its variant as a position in a table.
 */
#include "lib/xmlrpc/value.h"

namespace xmlrpc {

const char* TypeName(const Value& value) {
  // Must keep the order of the alternatives in Value::v: bool has index 2, hence "boolean".
  static constexpr const char* kNames[] = {
      "nil",    "int",    "boolean",          "double",
      "string", "base64", "dateTime.iso8601", "array",
      "struct"};
  return kNames[value.v.index()];
}

}  // namespace xmlrpc
